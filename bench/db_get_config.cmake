wuro_bench(db_get_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_get_config.cpp
           DEPS veltrin_utils testkit_mongo mongo::mongoc_shared)
