// A record store of each kind for a test: a SQLite file in the test's
// folder, or a database on a PostgreSQL server the test starts itself.
#pragma once

#include "app/records/store.h"
#include "tests/records/pg_server.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace shfw_test {

class StoreTest : public testing::TestWithParam<shfw::records::StoreKind> {
protected:
    void SetUp() override {
        if (GetParam() == shfw::records::StoreKind::postgresql) {
            server_ = std::make_unique<PgServer>();
            ASSERT_TRUE(server_->ok()) << server_->why();
            ASSERT_TRUE(server_->create_database("records"));
            text_ = server_->uri("records");
        } else {
            text_ = "sqlite:" + (scratch_dir() / "records.db").string();
        }
    }

    // A connection of its own to the test's store.
    std::unique_ptr<shfw::records::Store> open() const {
        std::string error;
        const auto url = shfw::records::parse_store_url(text_, error);
        auto store = url ? shfw::records::Store::open(*url, error) : nullptr;
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::unique_ptr<PgServer> server_;
    std::string text_; // the store's name, as --records takes it
};

// Each store test runs on both kinds, named by them.
inline std::string store_kind_name(const testing::TestParamInfo<shfw::records::StoreKind> &kind) {
    return kind.param == shfw::records::StoreKind::sqlite ? "sqlite" : "postgresql";
}

} // namespace shfw_test
