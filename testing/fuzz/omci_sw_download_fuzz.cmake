wuro_fuzz(omci_sw_download_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/omci_sw_download_fuzz.cpp DEPS wuro_omci testkit_wuro_omci)
