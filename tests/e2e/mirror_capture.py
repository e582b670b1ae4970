"""Captures every Ethernet frame arriving on one interface into a pcap file,
with VLAN tags the kernel took off put back (from PACKET_AUXDATA), so that
tshark sees the frames as they were sent. Run inside the namespace that holds
the interface: python3 mirror_capture.py IFACE OUT.pcap. Prints "ready" once
the socket is bound; stops at SIGTERM, with every frame written."""

import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_AUXDATA = 8
TP_STATUS_VLAN_VALID = 0x10
TP_STATUS_VLAN_TPID_VALID = 0x40


def main():
    iface, out = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE: bursts of jumbo frames
    s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    s.bind((iface, ETH_P_ALL))
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        f.flush()
        print("ready", flush=True)
        s.settimeout(0.2)
        while not stop:
            try:
                frame, anc, _, addr = s.recvmsg(262144, socket.CMSG_SPACE(32))
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            for level, kind, data in anc:
                if level == SOL_PACKET and kind == PACKET_AUXDATA and len(data) >= 20:
                    status, _, _, _, _, tci, tpid = struct.unpack("<IIIHHHH", data[:20])
                    if status & TP_STATUS_VLAN_VALID:
                        tpid = tpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100
                        frame = frame[:12] + struct.pack("!HH", tpid, tci) + frame[12:]
            f.write(struct.pack("<IIII", 0, 0, len(frame), len(frame)) + frame)
            f.flush()


if __name__ == "__main__":
    main()
