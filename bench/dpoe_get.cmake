wuro_bench(dpoe_get SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_get.cpp DEPS wuro_dpoe testkit_emulator NO_GBENCH)
