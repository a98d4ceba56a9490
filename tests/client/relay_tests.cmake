# Channel/Stream, relays and exit checks.
t31_test(channel_test
  SOURCES channel_test.cpp
  LIBS protocol)
