wuro_bench(key_switching SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/key_switching.cpp DEPS wuro3_dpoe testkit_emulator testkit_wuro3 NO_GBENCH)
