"""The control message goes back to DOV when the flow ends."""

import socket

import pytest

import e2elib
import tlslib
from e2elib import echo_flow, wait_for

EXTRA = ["--policy-id", "77", "--tlv", "45=text:AS123", "--tlv", "26=mac:02:00:5e:10:00:01",
         "--tlv", "57=hex:0500000006000000", "--tlv", "56=u32:2", "--tlv", "14=hex:c0ffee"]


def test_returned_message_is_the_received_one_byte_for_byte(make_stack, peer):
    stack = make_stack({"peer": f"127.0.0.1:{peer.port}"}, dovsim_extra=EXTRA)
    port = echo_flow(stack, b"ping")
    # dovsim writes its record after the hand-over: the flow may be over first.
    sent = tlslib.handover_of(stack, port)
    back = wait_for(lambda: next((m for m in stack.dovsim.records("cmsg")
                                  if any(e["type"] == 17 and e["value"] == sent["trace_id"] for e in m["elements"])),
                                 None), what="returned control message")
    # A plain flow adds nothing: the engine returns exactly what it was given,
    # uninterpreted elements (type 14) included.
    assert back["wire"] == sent["wire"]
    values = {e["type"]: e["value"] for e in back["elements"]}
    assert values[16] == 77 and values[45] == "AS123" and values[26] == "02:00:5e:10:00:01"
    assert values[57] == [5, 6] and values[10] == 0


def test_no_message_is_returned_with_send_switch_off(make_stack, peer):
    origins = {"peer": f"127.0.0.1:{peer.port}"}
    stack = make_stack(origins, overrides={("dov", "send_switch"): 0}, start=False)
    stack.start_dovsim(origins)
    # The return port is a socket of the test's own: once the engine has
    # exited, every datagram it sent is queued there (loopback delivers
    # within the send), so an empty queue shows that none was sent.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as returns:
        returns.bind(("127.0.0.1", 0))
        e2elib.set_profile_keys(stack.conf, {("dov", "cmsg_port"): returns.getsockname()[1]})
        stack.engine.start()
        echo_flow(stack, b"ping")
        echo_flow(stack, b"ping")
        stack.expect_engine_alive = False
        stack.engine.stop()
        returns.setblocking(False)
        with pytest.raises(BlockingIOError):
            returns.recv(65536)
    wait_for(lambda: len(stack.dovsim.records("handover")) == 2, what="two hand-overs recorded")
