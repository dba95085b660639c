// The program's common headers plus what nearly every test includes: GoogleTest, GoogleMock and
// the HTTP library the tests' loopback hosts are written with.
#pragma once

#include "common_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
