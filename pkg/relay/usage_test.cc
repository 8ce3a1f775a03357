int relay_placeholder_usage_test();
