#pragma once

// Owners for libcurl's handles, so that no caller releases one by hand.

#include "owner.hpp"

#include <curl/curl.h>

namespace quelta::curl {

using Easy = Owner<CURL, curl_easy_cleanup>;
using Multi = Owner<CURLM, curl_multi_cleanup>;
using Slist = Owner<curl_slist, curl_slist_free_all>;
using Url = Owner<CURLU, curl_url_cleanup>;
// Text that curl made (curl_easy_escape, curl_url_get).
using Text = Owner<char, curl_free>;

} // namespace quelta::curl
