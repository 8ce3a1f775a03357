int relay_placeholder_limiter_test();
