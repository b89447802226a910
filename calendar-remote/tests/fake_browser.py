#!/usr/bin/env python3
"""Stands in for the desktop's browser in sign-in tests: opens the authorization address on the
provider fake (trusting KELVANTO_TEST_CA_FILE), follows its redirect to the loopback listener and
exits. Started with the address as its only argument."""
import os
import ssl
import sys
import urllib.request

# Returns at once, as a launcher does when the browser is already running.
if os.fork() > 0:
    sys.exit(0)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


context = ssl.create_default_context(cafile=os.environ["KELVANTO_TEST_CA_FILE"])
opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), NoRedirect)
try:
    opener.open(sys.argv[1])
except urllib.error.HTTPError as redirect:
    location = redirect.headers["Location"]
urllib.request.urlopen(location).read()
