wuro_bench(field_codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/field_codec_bench.cpp DEPS wuro_lib)
