wuro_fuzz(paxu_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paxu_frame_fuzz.cpp DEPS wuro_paxu)
