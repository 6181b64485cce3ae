wuro_bench(olt_sla SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/olt_sla.cpp DEPS wuro3 testkit_emulator testkit_wuro3 NO_GBENCH)
