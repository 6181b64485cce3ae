wuro_bench(paxu_codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_codec_bench.cpp DEPS wuro_paxu)
