#include "metrics/net/client_tls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_ca.h"

namespace {

TEST(SharedClientContext, ConnectionsShareOneUntilTheRootsSettingsNameOtherRoots) {
  testsupport::TestCa first;
  testsupport::TestCa second;
  setenv("SSL_CERT_FILE", first.CaFile().c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  auto a = metrics::net::SharedClientContext("smtp");
  auto b = metrics::net::SharedClientContext("imap");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());

  // A test suite with a CA of its own, or a restart's new settings, must
  // not be served the roots read for the earlier ones.
  setenv("SSL_CERT_FILE", second.CaFile().c_str(), 1);
  auto c = metrics::net::SharedClientContext("smtp");
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto d = metrics::net::SharedClientContext("smtp");
  ASSERT_TRUE(d);
  EXPECT_NE(d->get(), c->get());
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

}  // namespace
