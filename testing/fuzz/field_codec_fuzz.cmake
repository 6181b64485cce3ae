wuro_fuzz(field_codec_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/field_codec_fuzz.cpp DEPS wuro_lib)
