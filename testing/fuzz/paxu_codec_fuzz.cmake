wuro_fuzz(paxu_codec_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_codec_fuzz.cpp DEPS wuro_paxu)
