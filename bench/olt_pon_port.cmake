wuro_bench(olt_pon_port SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/olt_pon_port.cpp DEPS wuro3 testkit_emulator testkit_wuro3 NO_GBENCH)
