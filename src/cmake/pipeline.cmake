# Upload policy, pipeline and folder scan: reading and hashing replay files, the policy cache,
# the per-replay pipeline with its outcome recording, daily quota and upload worker, and the
# folder scan with its file collection and pre-filter.
add_library(tarvix_pipeline STATIC
  pipeline/context.cpp
  pipeline/daily_quota.cpp
  pipeline/link.cpp
  pipeline/outcome.cpp
  pipeline/pipeline.cpp
  pipeline/policy_cache.cpp
  pipeline/rate_limiter.cpp
  pipeline/replay_file.cpp
  pipeline/retry.cpp
  pipeline/worker.cpp
  scan/parallel.cpp
  scan/prefilter.cpp
  scan/replay_files.cpp
  scan/scan.cpp
  scan/toon_folders.cpp
)
target_link_libraries(tarvix_pipeline PUBLIC tarvix_core tarvix_ledger tarvix_replay_parser tarvix_api tarvix_settings
                      tarvix_state)
target_compile_options(tarvix_pipeline PRIVATE ${TARVIX_WARNINGS})

tarvix_test(replay_files SOURCES ${CMAKE_SOURCE_DIR}/tests/replay_files_test.cpp LIBS tarvix_pipeline)
tarvix_test(pipeline SOURCES ${CMAKE_SOURCE_DIR}/tests/pipeline_test.cpp
            LIBS tarvix_pipeline tarvix_mock PkgConfig::HTTPLIB)
tarvix_test(policy_cache SOURCES ${CMAKE_SOURCE_DIR}/tests/policy_cache_test.cpp
            LIBS tarvix_pipeline tarvix_mock PkgConfig::HTTPLIB)
tarvix_test(daily_quota SOURCES ${CMAKE_SOURCE_DIR}/tests/daily_quota_test.cpp
            LIBS tarvix_pipeline tarvix_mock PkgConfig::HTTPLIB)
tarvix_test(upload_worker SOURCES ${CMAKE_SOURCE_DIR}/tests/upload_worker_test.cpp
            LIBS tarvix_pipeline tarvix_mock PkgConfig::HTTPLIB)
tarvix_test(scan SOURCES ${CMAKE_SOURCE_DIR}/tests/scan_test.cpp LIBS tarvix_pipeline tarvix_mock PkgConfig::HTTPLIB)
tarvix_bench(pipeline_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/pipeline_bench.cpp LIBS tarvix_pipeline tarvix_mock)
