wuro_bench(omci_sw_download SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/omci_sw_download.cpp DEPS wuro_omci testkit_emulator testkit_common NO_GBENCH)
