target_link_libraries(bench_keypoint_corpus PRIVATE ${OpenCV_LIBS})
