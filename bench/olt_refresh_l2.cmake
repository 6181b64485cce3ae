wuro_bench(olt_refresh_l2 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/olt_refresh_l2.cpp DEPS wuro3 testkit_emulator testkit_wuro3 NO_GBENCH)
