wuro_bench(dpoe_adopt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_adopt.cpp DEPS wuro3_dpoe testkit_emulator testkit_wuro3 NO_GBENCH)
