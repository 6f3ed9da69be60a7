#pragma once
// Routes of the local stand-in of the service that the command line asks
// directly or through the resident's op "api": the event catalogue and the
// test event.

#include <string>

#include "support/fake_service.h"

namespace testing_support {

// A small catalogue: "text" names the platform asked for ("platform=" in the
// query, "every platform" without one) and the other members describe it.
util::Json fake_catalog(const std::string& platform);

// GET /v1/catalog (the public form, which takes "format=text") and GET
// {api_base}/catalog (a space's own form) answer with fake_catalog.
void serve_catalog(FakeService& service, const std::string& api_base = "/v1/personal");

// POST {api_base}/test answers 201 with an event id and the words of the event.
void serve_test_event(FakeService& service, const std::string& api_base = "/v1/personal");

}  // namespace testing_support
