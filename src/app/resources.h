#pragma once
// The resources the record offers to other software: the connection collection with one
// resource per saved connection, and the live session when there is one. Built afresh on
// every call.
#include <vector>

#include "app/remote_app.h"
#include "platform/actions/resources.h"
#include "platform/document/document.h"

namespace remote::app {

std::vector<platform::ResourceDescription> resources(RemoteApp& app, const platform::Document& doc);

}  // namespace remote::app
