wuro_bench(olt_adopt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/olt_adopt.cpp DEPS wuro3 testkit_emulator testkit_wuro3 NO_GBENCH)
