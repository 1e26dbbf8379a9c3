target_link_libraries(bench_group_tracker PRIVATE ${OpenCV_LIBS} video_track_driver_lib dedor_identity_runtime_lib
  zorvela_real_footage)
target_include_directories(bench_group_tracker PRIVATE ${CMAKE_SOURCE_DIR}/v2/local/group_tracker/tests)
# The launched lane runs the driver module with the shipped encoder.
zorvela_needs_at_run(bench_group_tracker video_track_driver zorvela_models)
