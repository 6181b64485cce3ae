wuro_bench(umt_tunnel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/umt_tunnel_bench.cpp DEPS testkit_emulator NO_GBENCH)
