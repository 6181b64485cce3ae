wuro_bench(dpoe_add_links SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_add_links.cpp DEPS wuro3_dpoe testkit_emulator testkit_wuro3 NO_GBENCH)
