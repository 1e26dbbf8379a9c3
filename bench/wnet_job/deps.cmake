find_package(CURL REQUIRED)
target_link_libraries(bench_wnet_job PRIVATE CURL::libcurl)
zorvela_needs_at_run(bench_wnet_job track-worker)
target_compile_definitions(bench_wnet_job PRIVATE ZORVELA_TEST_TRACK_WORKER="$<TARGET_FILE:track-worker>")
