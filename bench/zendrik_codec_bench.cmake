wuro_bench(zendrik_codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_codec_bench.cpp DEPS zendrik_parser)
