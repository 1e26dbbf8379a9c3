find_package(CURL REQUIRED)
target_link_libraries(bench_distributed_tracking PRIVATE CURL::libcurl)
zorvela_needs_at_run(bench_distributed_tracking track-worker)
target_compile_definitions(bench_distributed_tracking PRIVATE ZORVELA_TEST_TRACK_WORKER="$<TARGET_FILE:track-worker>")
