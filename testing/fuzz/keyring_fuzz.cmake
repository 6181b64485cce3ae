wuro_fuzz(keyring_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyring_fuzz.cpp DEPS common)
