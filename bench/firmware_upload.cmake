wuro_bench(firmware_upload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/firmware_upload.cpp DEPS wuro_paxu testkit_emulator testkit_images testkit_common NO_GBENCH)
