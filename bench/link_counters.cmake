wuro_bench(link_counters SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/link_counters.cpp DEPS wuro3 testkit_emulator testkit_wuro3 NO_GBENCH)
