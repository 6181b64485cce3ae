wuro_fuzz(firmware_image_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/firmware_image_fuzz.cpp DEPS wuro_lib)
