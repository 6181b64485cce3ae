wuro_bench(dravel_bridge SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dravel_bridge.cpp DEPS dravel router_sim testkit testkit_emulator NO_GBENCH)
