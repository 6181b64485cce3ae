wuro_fuzz(omci_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/omci_frame_fuzz.cpp DEPS wuro_omci testkit_wuro_omci)
