wuro_bench(omci_codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/omci_codec_bench.cpp DEPS wuro_omci)
