wuro_fuzz(discovery_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/discovery_fuzz.cpp DEPS wuro_lib)
