/*
 * Checks how an EHLO reply becomes a lookup of extensions: the first line is skipped as the
 * greeting, and each later line splits at its first space into a keyword and its parameters.
 */
#include "metrics/smtp/extensions.h"

#include <gtest/gtest.h>

using metrics::smtp::Extensions;
using metrics::smtp::Reply;

TEST(SmtpExtensions, ReadsKeywordsAfterTheFirstLine) {
  const Extensions ext = Extensions::FromEhloReply(
      Reply{250, {"STARTTLS mx greets you", "8BITMIME", "AUTH PLAIN LOGIN", "SIZE 35882577", "starttls"}});
  EXPECT_FALSE(ext.Has("STARTTLS")) << "the greeting line names no extension; keywords are case-exact";
  EXPECT_TRUE(ext.Has("starttls"));
  EXPECT_TRUE(ext.Has("8BITMIME"));
  EXPECT_EQ(ext.Parameters("AUTH"), "PLAIN LOGIN");
  EXPECT_EQ(ext.Parameters("SIZE"), "35882577");
  EXPECT_EQ(ext.Parameters("8BITMIME"), "");
  EXPECT_FALSE(ext.Has("SMTPUTF8"));
  // A reply of one line offers nothing.
  EXPECT_FALSE(Extensions::FromEhloReply(Reply{250, {"only a greeting"}}).Has("only"));
}
