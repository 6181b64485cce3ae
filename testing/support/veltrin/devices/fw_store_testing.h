/*
 * Uploads one string as a GridFS file through a short-lived client of its own and returns true
 * only if the full length was written and the stream closed cleanly; the process must have called
 * mongoc_init() before.
 */
#pragma once
// Puts a file into a GridFS bucket of the test server, as an operator's
// upload tool would. Owner thread only.

#include <mongoc/mongoc.h>

#include <string>

namespace veltrin::testing {

inline bool put_fw_file(const std::string& uri, const std::string& bucket_name, const std::string& file_name,
                        const std::string& data, const std::string& database = "halvo") {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (!client) return false;
  mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&opts, "bucketName", bucket_name.c_str());
  bson_error_t err;
  bool ok = false;
  if (mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(db, &opts, nullptr, &err)) {
    if (mongoc_stream_t* up = mongoc_gridfs_bucket_open_upload_stream(bucket, file_name.c_str(), nullptr, nullptr, &err)) {
      ok = mongoc_stream_write(up, const_cast<char*>(data.data()), data.size(), 0) == static_cast<ssize_t>(data.size());
      // Closing flushes the buffered rest and writes the file's entry, so its result counts too.
      // It stands before `&& ok` so that it also runs after a short write.
      ok = mongoc_stream_close(up) == 0 && ok;
      mongoc_stream_destroy(up);
    }
    mongoc_gridfs_bucket_destroy(bucket);
  }
  bson_destroy(&opts);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
  return ok;
}

}  // namespace veltrin::testing
