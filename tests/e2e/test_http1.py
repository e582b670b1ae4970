"""The "HTTP" plugin through the real engine: plain and intercepted HTTP/1
flows from curl and Python's http.client to nginx."""

import re

import e2elib


def test_http_plugin_is_registered_and_initialised_first(make_stack):
    stack = make_stack({})
    inits = re.findall(r"Plugin (\S+) initialized", stack.engine.stderr())
    assert inits and inits[0] == "HTTP"
