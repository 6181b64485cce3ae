wuro_bench(alarm_worker SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alarm_worker.cpp
           DEPS veltrin_devices testkit_mongo mongo::mongoc_shared)
