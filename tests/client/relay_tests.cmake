# Relays and exit checks.
t31_test(relay_test
  SOURCES relay_test.cpp
  LIBS client service_lib)
t31_test(spares_test
  SOURCES spares_test.cpp
  LIBS client vpn service_lib)
t31_test(pipe_test
  SOURCES pipe_test.cpp
  LIBS client)
t31_test(check_test
  SOURCES check_test.cpp
  LIBS client service_lib)
