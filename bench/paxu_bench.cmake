wuro_bench(paxu_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_bench.cpp DEPS wuro_paxu testkit_emulator NO_GBENCH)
