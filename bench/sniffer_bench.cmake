wuro_bench(sniffer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sniffer_bench.cpp DEPS wuro_lib testkit_emulator NO_GBENCH)
