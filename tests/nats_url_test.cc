// The server lists of --publish and consume, and the message IDs of
// documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trell/publish/nats_publisher.h"

namespace {

TEST(NatsUrl, ServerLists) {
    // (URL, valid?, the servers the client is given)
    struct Case {
        std::string url;
        bool valid;
        std::vector<std::string> servers;
    };
    const std::vector<Case> cases = {
        {"nats://127.0.0.1:4222", true, {"nats://127.0.0.1:4222"}},
        {"nats://a:4222,nats://b:4223,nats://c:4224",
         true,
         {"nats://a:4222", "nats://b:4223", "nats://c:4224"}},
        {"nats://[::1]:4222,nats://b:1", true, {"nats://[::1]:4222", "nats://b:1"}},
        {"nats://a:4222,", false, {}},
        {",nats://a:4222", false, {}},
        {"nats://a:4222,,nats://b:4222", false, {}},
        {"nats://a:4222,b:4222", false, {}},
        {"nats://a:4222,nats://b", false, {}},
        {"nats://a:4222,nats://b:65536", false, {}},
        {"nats://a:4222, nats://b:4222", false, {}},
        {"tls://a:4222", false, {}},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(trell::valid_nats_url(c.url, &why), c.valid) << c.url << ": " << why;
        if (c.valid) {
            EXPECT_EQ(trell::nats_servers(c.url), c.servers) << c.url;
        } else {
            // A refusal must give a reason.
            EXPECT_FALSE(why.empty()) << c.url;
        }
    }
}

TEST(NatsUrl, DocumentsAlikeToTheOctetHaveIdsOfTheirOwn) {
    // The digest stays fixed while the path varies, then the reverse. The ID joins both with a
    // slash, so equal contents under two paths keep separate IDs.
    const std::string digest(64, 'a');
    EXPECT_NE(trell::document_message_id(digest, "t-1.xml"),
              trell::document_message_id(digest, "t-2.xml"));
    EXPECT_NE(trell::document_message_id(digest, "t-1.xml"),
              trell::document_message_id(std::string(64, 'b'), "t-1.xml"));
    EXPECT_EQ(trell::document_message_id(digest, "t-1.xml"), digest + "/t-1.xml");
}

}  // namespace
