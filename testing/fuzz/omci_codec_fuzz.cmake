wuro_fuzz(omci_codec_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/omci_codec_fuzz.cpp DEPS wuro_omci)
