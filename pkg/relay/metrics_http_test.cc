int relay_placeholder_metrics_http_test();
