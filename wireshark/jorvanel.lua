-- SPDX-License-Identifier: MIT
-- Wireshark/tshark dissector for libjorvanel traffic.
--
--   * jorvanel frames on UDP (ports 5555 and 5556 by default, and any other
--     UDP port through a heuristic: 56 to 311 bytes, version 2, good CRC);
--   * fragmented transfers, reassembled per pair of node IDs, with repeated
--     parts and answers marked as retransmissions;
--   * the tunnel's byte-stuffed stream on TCP (port 5000 by default), each
--     unstuffed datagram dissected as a frame.
--
-- Use:  tshark -X lua_script:jorvanel.lua -r capture.pcap
--   or copy this file to ~/.local/lib/wireshark/plugins/
--
-- Outside input never raises a Lua error here: every length is checked
-- before a range is taken, and a broken frame is shown as malformed with
-- expert information.

local jorvanel = Proto("jorvanel", "Jorvanel")
local tunnel = Proto("jorvanel_tunnel", "Jorvanel tunnel stream")

-- ---- Wire constants ---------------------------------------------------------

local VERSION = 2
local HEADER_LEN = 54 -- version, location, source ID, sequence
local CRC_LEN = 2
local MIN_FRAME = HEADER_LEN + CRC_LEN -- a frame without any tuple
local MAX_DATAGRAM = 311 -- what a receiver reads of one datagram
local LOCATION_OFFSET, LOCATION_LEN = 1, 44
local SRC_OFFSET, ID_LEN = 45, 8
local SEQ_OFFSET = 53
local TUPLE_HEADER = 3

local TYPE_CAC = "\102\064" -- 66 40
local TYPE_CAD = "\108\128" -- 6C 80
local TYPE_ACM = "\165\014" -- A5 0E
local GPS_ROOT = "\204\156\000\002" -- CC 9C 00 02

local CAC_SINGLE, CAC_FRAGMENT, CAC_LAST = 0, 1, 2
local cac_type_names = {[CAC_SINGLE] = "single", [CAC_FRAGMENT] = "fragment", [CAC_LAST] = "last"}

-- Tunnel stream framing.
local FRAME_START, FRAME_END, FRAME_ESC = 0x00, 0xC0, 0xDB
-- Longest frame a tunnel program keeps: the stuffed form of 5000 bytes.
local TUNNEL_FRAME_MAX = 10006

-- ---- Fields -------------------------------------------------------------------

local F = {
    version = ProtoField.uint8("jorvanel.version", "Version", base.DEC),
    location = ProtoField.bytes("jorvanel.location", "Location"),
    loc_root = ProtoField.bytes("jorvanel.location.root", "Root"),
    loc_node1 = ProtoField.string("jorvanel.location.node1", "Node 1"),
    loc_node2 = ProtoField.string("jorvanel.location.node2", "Node 2"),
    loc_node3 = ProtoField.string("jorvanel.location.node3", "Node 3"),
    loc_node4 = ProtoField.string("jorvanel.location.node4", "Node 4"),
    loc_x = ProtoField.uint32("jorvanel.location.x", "X", base.DEC),
    loc_y = ProtoField.uint32("jorvanel.location.y", "Y", base.DEC),
    loc_z = ProtoField.uint32("jorvanel.location.z", "Z", base.DEC),
    loc_deviation = ProtoField.uint8("jorvanel.location.deviation", "Deviation", base.DEC),
    loc_wkt = ProtoField.string("jorvanel.location.wkt", "WKT"),
    src = ProtoField.string("jorvanel.src", "Source node ID"),
    seq = ProtoField.uint8("jorvanel.seq", "Sequence number", base.DEC),
    tuple = ProtoField.bytes("jorvanel.tuple", "Tuple"),
    tuple_type = ProtoField.string("jorvanel.tuple.type", "Type"),
    tuple_code = ProtoField.uint16("jorvanel.tuple.code", "Type code", base.HEX),
    tuple_len = ProtoField.uint8("jorvanel.tuple.len", "Length", base.DEC),
    tuple_data = ProtoField.bytes("jorvanel.tuple.data", "Data"),
    dest = ProtoField.string("jorvanel.dest", "Destination node ID"),
    cac_is_ack = ProtoField.bool("jorvanel.cac.is_ack", "Is acknowledgement", 8, nil, 0x01),
    cac_type = ProtoField.uint8("jorvanel.cac.type", "CAC type", base.DEC, cac_type_names, 0xFE),
    ack_seq = ProtoField.uint8("jorvanel.ack_seq", "Acknowledgement sequence", base.DEC),
    acm = ProtoField.none("jorvanel.acm", "Acknowledgement answer (ACM)"),
    crc = ProtoField.uint16("jorvanel.crc", "CRC-16", base.HEX),
    crc_status = ProtoField.uint8("jorvanel.crc.status", "CRC status", base.DEC,
                                  {[0] = "bad", [1] = "good"}),
    transfer_part = ProtoField.uint32("jorvanel.transfer.part", "Part number (from 0)", base.DEC),
    transfer_retrans = ProtoField.none("jorvanel.transfer.retransmission", "Retransmission"),
    transfer_first = ProtoField.framenum("jorvanel.transfer.first", "First part in frame"),
    transfer_type = ProtoField.string("jorvanel.transfer.type", "Transfer data type"),
    transfer_parts = ProtoField.uint32("jorvanel.transfer.parts", "Parts", base.DEC),
    transfer_length = ProtoField.uint32("jorvanel.transfer.length", "Transfer length", base.DEC),
    transfer_data = ProtoField.bytes("jorvanel.transfer.data", "Transfer data"),
}
jorvanel.fields = F

local TF = {
    frame = ProtoField.bytes("jorvanel_tunnel.frame", "Stuffed frame"),
    datagram_len = ProtoField.uint32("jorvanel_tunnel.datagram.length", "Datagram length",
                                     base.DEC),
    noise = ProtoField.bytes("jorvanel_tunnel.noise", "Bytes between frames"),
}
tunnel.fields = TF

local E = {
    malformed = ProtoExpert.new("jorvanel.malformed", "Malformed jorvanel frame",
                                expert.group.MALFORMED, expert.severity.ERROR),
    crc_bad = ProtoExpert.new("jorvanel.crc.bad", "Bad CRC", expert.group.CHECKSUM,
                              expert.severity.WARN),
    control = ProtoExpert.new("jorvanel.control.odd", "Control tuple that receivers ignore",
                              expert.group.PROTOCOL, expert.severity.WARN),
    retrans = ProtoExpert.new("jorvanel.retransmission.expert", "Retransmission",
                              expert.group.SEQUENCE, expert.severity.NOTE),
    reassembled = ProtoExpert.new("jorvanel.transfer.reassembled", "Transfer reassembled",
                                  expert.group.REASSEMBLE, expert.severity.CHAT),
    fault = ProtoExpert.new("jorvanel.dissector_fault", "Fault in the jorvanel dissector",
                            expert.group.UNDECODED, expert.severity.ERROR),
}
jorvanel.experts = E

local TE = {
    noise = ProtoExpert.new("jorvanel_tunnel.noise.expert", "Bytes outside a frame",
                            expert.group.SEQUENCE, expert.severity.NOTE),
    bad_escape = ProtoExpert.new("jorvanel_tunnel.bad_escape", "Bad escape in a tunnel frame",
                                 expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("jorvanel_tunnel.cut", "Frame cut off by a new start byte",
                          expert.group.MALFORMED, expert.severity.WARN),
    too_long = ProtoExpert.new("jorvanel_tunnel.too_long",
                               "Frame longer than a tunnel program keeps",
                               expert.group.MALFORMED, expert.severity.ERROR),
}
tunnel.experts = TE

-- ---- Preferences ----------------------------------------------------------------

jorvanel.prefs.udp_ports = Pref.range("UDP ports", "5555,5556",
                                      "UDP ports on which datagrams are jorvanel frames", 65535)
jorvanel.prefs.tcp_ports = Pref.range("Tunnel TCP ports", "5000",
                                      "TCP ports that carry the tunnel's stuffed frames", 65535)

-- ---- Codecs ---------------------------------------------------------------------

-- CRC-16/XMODEM (polynomial 0x1021, no reflection, start 0), by table.
local crc_table = {}
for i = 0, 255 do
    local c = bit32.lshift(i, 8)
    for _ = 1, 8 do
        if bit32.btest(c, 0x8000) then
            c = bit32.band(bit32.bxor(bit32.lshift(c, 1), 0x1021), 0xFFFF)
        else
            c = bit32.band(bit32.lshift(c, 1), 0xFFFF)
        end
    end
    crc_table[i] = c
end

local function crc16(s, first, last)
    local crc = 0
    for i = first, last do
        local idx = bit32.bxor(bit32.rshift(crc, 8), s:byte(i))
        crc = bit32.band(bit32.bxor(bit32.lshift(crc, 8), crc_table[idx]), 0xFFFF)
    end
    return crc
end

-- Type codes: three characters of a 40-symbol alphabet packed base 40.
local ALPHABET = "0123456789-/ @abcdefghijklmnopqrstuvwxyz"
local function code_char(v)
    if v < 40 then
        return ALPHABET:sub(v + 1, v + 1)
    end
    return "x" -- third value of pairs from FA 00 up
end

local function type_text(hi, lo)
    local v = hi * 256 + lo
    return code_char(v % 40) .. code_char(math.floor(v / 40) % 40) .. code_char(math.floor(v / 1600))
end

-- A node name: three packed codes, trailing spaces (the padding) removed.
local function node_name(s, at)
    local name = ""
    for k = 0, 2 do
        name = name .. type_text(s:byte(at + 2 * k), s:byte(at + 2 * k + 1))
    end
    return (name:gsub(" +$", ""))
end

local function scaled_value(code)
    return math.floor(code / 4) * 10 ^ (code % 4)
end

-- Packed-decimal coordinate of bytes first..last (1-based) as text.
local function bcd_text(s, first, last)
    local out = {}
    for i = first, last do
        local b = s:byte(i)
        local h, l = math.floor(b / 16) % 10, (b % 16) % 10
        if i == first then
            if h ~= 0 then
                out[#out + 1] = h .. l
            elseif l ~= 0 then
                out[#out + 1] = tostring(l)
            end
        elseif i == first + 1 then
            out[#out + 1] = h .. "." .. l
        else
            out[#out + 1] = h .. l
        end
    end
    return table.concat(out)
end

local DEFAULT_WKT = "POINT(0.000000000 0.000000000)"
-- loc: the 44 location bytes as a string.
local function location_wkt(loc)
    if loc:sub(1, 4) ~= GPS_ROOT then
        return DEFAULT_WKT
    end
    return "POINT(" .. bcd_text(loc, 5, 10) .. " " .. bcd_text(loc, 11, 16) .. ")"
end

local function id_text(s, at)
    local parts = {}
    for k = 0, ID_LEN - 1 do
        parts[#parts + 1] = tostring(s:byte(at + k))
    end
    return table.concat(parts, ".")
end

-- ---- Transfers ------------------------------------------------------------------
--
-- Parts are stop-and-wait: a part with the expected sequence byte is new, a
-- part with the one before it is a repeat, and a part with sequence 0 starts
-- a new transfer. The state is built on the first pass over the capture;
-- what each part turned out to be is kept per frame, so that later passes
-- (the GUI re-dissects on every click) show the same.

local transfers = {}  -- "sender>receiver" -> state
local part_notes = {} -- "frame:index" -> what the first pass found

function jorvanel.init()
    transfers = {}
    part_notes = {}
end

local function note_part(key, seq, last, data_type, data, frame)
    local st = transfers[key]
    -- A repeat carries the sequence byte and the data of the part before.
    if st and st.count > 0 and seq == (st.expected + 255) % 256 and data == st.last_data then
        return {retrans = true, index = st.partial and nil or st.count - 1,
                first = not st.partial and st.first or nil}
    end
    if st == nil or st.done or seq ~= st.expected then
        -- A new transfer; one whose first part was not captured is followed
        -- but not reassembled.
        st = {expected = seq, count = 0, chunks = {}, type = data_type, partial = seq ~= 0,
              first = frame}
        transfers[key] = st
    end
    st.count = st.count + 1
    st.expected = (seq + 1) % 256
    st.last_data = data
    local note = {}
    if not st.partial then
        note.index = st.count - 1
        note.first = st.first
        st.chunks[#st.chunks + 1] = data
    end
    if last then
        st.done = true
        if not st.partial then
            note.reassembled = table.concat(st.chunks)
            note.parts = st.count
            note.type = st.type
        end
        st.chunks = {}
    end
    return note
end

local function note_answer(key, seq)
    local st = transfers[key]
    if st == nil then
        return {}
    end
    local note = {retrans = st.last_ack == seq}
    st.last_ack = seq
    if not st.partial and st.count > 0 and seq == (st.expected + 255) % 256 then
        note.index = st.count - 1
    end
    return note
end

-- ---- Frame dissection -----------------------------------------------------------

-- Problems found in a frame, shown as expert information and in Info.
local function malformed(item, state, text)
    item:add_proto_expert_info(E.malformed, text)
    state.malformed = state.malformed or text
end

local function add_location(tree, tvb, s)
    local loc_item = tree:add(F.location, tvb:range(LOCATION_OFFSET, LOCATION_LEN))
    local at = LOCATION_OFFSET + 1 -- 1-based position in s
    local loc = s:sub(at, at + LOCATION_LEN - 1)
    loc_item:add(F.loc_root, tvb:range(LOCATION_OFFSET, 16))
    local nodes = {F.loc_node1, F.loc_node2, F.loc_node3, F.loc_node4}
    for k = 1, 4 do
        local off = LOCATION_OFFSET + 16 + (k - 1) * 6
        loc_item:add(nodes[k], tvb:range(off, 6), node_name(s, off + 1))
    end
    local fields = {F.loc_x, F.loc_y, F.loc_z}
    for k = 1, 3 do
        local off = LOCATION_OFFSET + 39 + k
        loc_item:add(fields[k], tvb:range(off, 1), scaled_value(s:byte(off + 1)))
    end
    loc_item:add(F.loc_deviation, tvb:range(LOCATION_OFFSET + 43, 1))
    loc_item:add(F.loc_wkt, tvb:range(LOCATION_OFFSET, LOCATION_LEN), location_wkt(loc))
end

-- One tuple at offset off (n data bytes, all present). Fills state with
-- what the control tuples say.
local function add_tuple(tree, tvb, s, off, n, state)
    local hi, lo = s:byte(off + 1), s:byte(off + 2)
    local code = s:sub(off + 1, off + 2)
    local text = type_text(hi, lo)
    local titem = tree:add(F.tuple, tvb:range(off, TUPLE_HEADER + n))
    titem:set_text(string.format("Tuple %s, %d byte%s", text, n, n == 1 and "" or "s"))
    titem:add(F.tuple_type, tvb:range(off, 2), text)
    titem:add(F.tuple_code, tvb:range(off, 2))
    titem:add(F.tuple_len, tvb:range(off + 2, 1))
    if n > 0 then
        titem:add(F.tuple_data, tvb:range(off + TUPLE_HEADER, n))
    else
        titem:add(F.tuple_data, tvb:range(off + TUPLE_HEADER, 0))
    end
    local data_at = off + TUPLE_HEADER + 1 -- 1-based
    if code == TYPE_CAD then
        if n == ID_LEN then
            local dest = id_text(s, data_at)
            titem:add(F.dest, tvb:range(off + TUPLE_HEADER, n), dest)
            if state.dest == nil then
                state.dest = dest
            end
        else
            titem:add_proto_expert_info(E.control,
                string.format("CAD tuple of %d bytes (8 expected): receivers ignore it", n))
        end
    elseif code == TYPE_CAC then
        if n >= 1 then
            local raw = s:byte(data_at)
            titem:add(F.cac_is_ack, tvb:range(off + TUPLE_HEADER, 1))
            titem:add(F.cac_type, tvb:range(off + TUPLE_HEADER, 1))
            if state.cac == nil then
                state.cac = {is_ack = raw % 2 == 1, type = math.floor(raw / 2)}
            end
            local ctype = math.floor(raw / 2)
            if cac_type_names[ctype] == nil then
                titem:add_proto_expert_info(E.control,
                    string.format("CAC type %d is unknown: receivers drop the packet", ctype))
            end
        end
        if n >= 2 then
            titem:add(F.ack_seq, tvb:range(off + TUPLE_HEADER + 1, 1))
            if state.cac and state.cac.seq == nil then
                state.cac.seq = s:byte(data_at + 1)
            end
        else
            malformed(titem, state, string.format("CAC tuple of %d byte%s (2 expected)", n,
                                                  n == 1 and "" or "s"))
        end
    elseif code == TYPE_ACM then
        titem:add(F.acm, tvb:range(off, TUPLE_HEADER + n))
        state.acm = true
    else
        state.types[#state.types + 1] = text
        if state.data == nil then
            state.data = {type = text, bytes = s:sub(data_at, data_at + n - 1)}
        end
    end
end

-- Info text of a frame, from what its tuples said.
local INFO_TYPES = 8 -- tuple types listed in Info at most
local function info_text(state)
    if state.src == nil then
        return string.format("%d-byte datagram [Malformed: %s]", state.len, state.malformed)
    end
    local t = {state.src}
    if state.dest then
        t[#t + 1] = "→ " .. state.dest
    end
    t[#t + 1] = "seq " .. state.seq
    local cac = state.cac
    local kind
    if cac and cac.seq then
        if cac.type == CAC_SINGLE then
            kind = (cac.is_ack and "ack #" or "ack-request #") .. cac.seq
        elseif cac.type == CAC_FRAGMENT or cac.type == CAC_LAST then
            local what = (cac.type == CAC_LAST and "last part " or "part ") ..
                             (state.part_index or cac.seq)
            if cac.is_ack then
                kind = "ack of " .. what .. " of transfer from " .. (state.dest or "?")
            else
                kind = what .. " of transfer from " .. (state.src or "?")
            end
        else
            kind = "CAC type " .. cac.type
        end
    end
    local text = table.concat(t, " ")
    if kind then
        text = text .. " " .. kind
    end
    if #state.types > INFO_TYPES then
        text = text .. ": " .. table.concat(state.types, " ", 1, INFO_TYPES) .. " …"
    elseif #state.types > 0 then
        text = text .. ": " .. table.concat(state.types, " ")
    end
    if state.suffix then
        text = text .. " " .. state.suffix
    end
    if state.crc_bad then
        text = text .. " [bad CRC]"
    end
    if state.malformed then
        text = text .. " [Malformed: " .. state.malformed .. "]"
    end
    return text
end

-- Transfer bookkeeping for a part or an answer to one.
local function add_transfer(tree, tvb, pinfo, state, note_key)
    local cac = state.cac
    if not (cac and cac.seq and state.dest and state.src and state.crc_ok) then
        return
    end
    if cac.type ~= CAC_FRAGMENT and cac.type ~= CAC_LAST then
        return
    end
    local note = part_notes[note_key]
    if note == nil and not pinfo.visited then
        if cac.is_ack then
            note = note_answer(state.dest .. ">" .. state.src, cac.seq)
        elseif state.data then
            note = note_part(state.src .. ">" .. state.dest, cac.seq, cac.type == CAC_LAST,
                             state.data.type, state.data.bytes, pinfo.number)
        end
        part_notes[note_key] = note
    end
    if note == nil then
        return
    end
    if note.index then
        tree:add(F.transfer_part, note.index):set_generated()
        state.part_index = note.index
    end
    if note.first and not cac.is_ack then
        tree:add(F.transfer_first, note.first):set_generated()
    end
    if note.retrans then
        local item = tree:add(F.transfer_retrans):set_generated()
        item:add_proto_expert_info(E.retrans, cac.is_ack and
            "Repeated answer to part " .. cac.seq or "Retransmission of part " .. cac.seq)
        state.suffix = "[retransmission]"
    end
    if note.reassembled then
        local ttree = tree:add(jorvanel, "Reassembled transfer")
        ttree:set_generated()
        ttree:add(F.transfer_type, note.type):set_generated()
        ttree:add(F.transfer_parts, note.parts):set_generated()
        ttree:add(F.transfer_length, #note.reassembled):set_generated()
        if #note.reassembled > 0 then
            local rtvb = ByteArray.new(note.reassembled, true):tvb("Reassembled transfer")
            ttree:add(F.transfer_data, rtvb:range(0, rtvb:len()))
        else
            ttree:add(F.transfer_data, tvb:range(0, 0))
        end
        ttree:add_proto_expert_info(E.reassembled, string.format(
            "Transfer of %d bytes in %d parts reassembled", #note.reassembled, note.parts))
        state.suffix = string.format("[transfer of %d bytes reassembled]", #note.reassembled)
    end
end

-- Dissects one datagram as a frame; returns its Info text.
local function dissect_frame(tvb, pinfo, tree, note_key)
    local len = tvb:captured_len()
    local s = len > 0 and tvb:raw(0, len) or ""
    local state = {types = {}, len = len}
    local root = tree:add(jorvanel, tvb:range(0, len))

    if len == 0 then
        malformed(root, state, "empty datagram")
        return info_text(state)
    end
    root:add(F.version, tvb:range(0, 1))
    local version = s:byte(1)
    if version ~= VERSION then
        malformed(root, state, string.format("version %d (2 expected)", version))
    end
    if len < MIN_FRAME then
        malformed(root, state, string.format("%d bytes, shorter than a frame header and CRC (%d)",
                                             len, MIN_FRAME))
        if len >= LOCATION_OFFSET + LOCATION_LEN then
            add_location(root, tvb, s)
        end
        if len >= SRC_OFFSET + ID_LEN then
            root:add(F.src, tvb:range(SRC_OFFSET, ID_LEN), id_text(s, SRC_OFFSET + 1))
        end
        return info_text(state)
    end
    if tvb:reported_length_remaining() > len then
        malformed(root, state, "datagram cut short by the capture")
    end

    add_location(root, tvb, s)
    state.src = id_text(s, SRC_OFFSET + 1)
    root:add(F.src, tvb:range(SRC_OFFSET, ID_LEN), state.src)
    root:add(F.seq, tvb:range(SEQ_OFFSET, 1))
    state.seq = s:byte(SEQ_OFFSET + 1)

    local payload_end = len - CRC_LEN -- offset of the CRC
    local off = HEADER_LEN
    if off == payload_end then
        malformed(root, state, "no tuple")
    end
    while off < payload_end do
        local left = payload_end - off
        if left < TUPLE_HEADER then
            local item = root:add(F.tuple, tvb:range(off, left))
            item:set_text(string.format("Short tuple: %d stray byte%s", left,
                                        left == 1 and "" or "s"))
            malformed(item, state, string.format("short tuple (%d stray byte%s)", left,
                                                 left == 1 and "" or "s"))
            break
        end
        local n = s:byte(off + 3)
        if TUPLE_HEADER + n > left then
            local item = root:add(F.tuple, tvb:range(off, left))
            item:set_text(string.format("Tuple %s, length %d past the end of the payload",
                                        type_text(s:byte(off + 1), s:byte(off + 2)), n))
            item:add(F.tuple_type, tvb:range(off, 2), type_text(s:byte(off + 1), s:byte(off + 2)))
            item:add(F.tuple_len, tvb:range(off + 2, 1))
            malformed(item, state, string.format("tuple length %d runs past the end (%d left)",
                                                 n, left - TUPLE_HEADER))
            break
        end
        add_tuple(root, tvb, s, off, n, state)
        off = off + TUPLE_HEADER + n
    end

    local crc_item = root:add(F.crc, tvb:range(payload_end, CRC_LEN))
    local good = crc16(s, 1, payload_end) == s:byte(payload_end + 1) * 256 + s:byte(payload_end + 2)
    local status = root:add(F.crc_status, tvb:range(payload_end, CRC_LEN), good and 1 or 0)
    status:set_generated()
    if good then
        state.crc_ok = true
    else
        state.crc_bad = true
        crc_item:add_proto_expert_info(E.crc_bad, string.format("Bad CRC: 0x%04x expected",
                                                                crc16(s, 1, payload_end)))
    end
    if len > MAX_DATAGRAM then
        root:add_proto_expert_info(E.control, string.format(
            "%d bytes: a receiver reads only the first %d", len, MAX_DATAGRAM))
    end
    if version == VERSION and not state.malformed then
        add_transfer(root, tvb, pinfo, state, note_key)
    end
    local text = info_text(state)
    root:append_text(", " .. text)
    return text
end

-- Runs a dissection so that a fault in this script shows as expert
-- information on the packet instead of a Lua error.
local function guarded(tree, proto, fn, ...)
    local ok, result = pcall(fn, ...)
    if ok then
        return result
    end
    tree:add(proto):add_proto_expert_info(E.fault, "Fault in the jorvanel dissector: " .. tostring(result))
    return "[dissector fault]"
end

function jorvanel.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "JORVANEL"
    local text = guarded(tree, jorvanel, dissect_frame, tvb, pinfo, tree, tostring(pinfo.number))
    pinfo.cols.info = text
    return tvb:captured_len()
end

-- Any UDP port: a datagram of a frame's size, version 2 and a good CRC.
local function heuristic(tvb, pinfo, tree)
    local len = tvb:captured_len()
    if len < MIN_FRAME or len > MAX_DATAGRAM or tvb:reported_length_remaining() ~= len then
        return false
    end
    local s = tvb:raw(0, len)
    if s:byte(1) ~= VERSION then
        return false
    end
    if crc16(s, 1, len - CRC_LEN) ~= s:byte(len - 1) * 256 + s:byte(len) then
        return false
    end
    jorvanel.dissector(tvb, pinfo, tree)
    return true
end
jorvanel:register_heuristic("udp", heuristic)

-- ---- Tunnel stream ----------------------------------------------------------------

-- Unstuffs the body of a frame (the bytes between start and end byte).
-- Returns the datagram and nil, or what was decoded and the offset (in the
-- body, 0-based) of a bad escape.
local function unstuff(body)
    local out = {}
    local escaped = false
    for i = 1, #body do
        local b = body:byte(i)
        if escaped then
            if b == 0xDC or b == 0xC1 or b == 0x01 then
                out[#out + 1] = string.char(b - 1)
                escaped = false
            elseif b ~= FRAME_ESC then
                return table.concat(out), i - 1
            end
        elseif b == FRAME_ESC then
            escaped = true
        else
            out[#out + 1] = string.char(b)
        end
    end
    return table.concat(out), nil
end

local function dissect_stream(tvb, pinfo, tree)
    local len = tvb:captured_len()
    local s = len > 0 and tvb:raw(0, len) or ""
    local infos = {}
    local ttree = tree:add(tunnel, tvb:range(0, len))
    local off = 0 -- 0-based
    local ordinal = 0
    while off < len do
        local start = s:find("\000", off + 1, true) -- 1-based
        if start == nil or start - 1 > off then
            local stop = start and start - 1 or len
            local item = ttree:add(TF.noise, tvb:range(off, stop - off))
            item:add_proto_expert_info(TE.noise, string.format("%d byte%s outside a frame",
                stop - off, stop - off == 1 and "" or "s"))
            off = stop
            if start == nil then
                break
            end
        end
        -- off is now at a start byte; find its end, or a new start that cuts it.
        local fin = s:find("[\000\192]", off + 2) -- 1-based
        if fin == nil then
            if len - off >= TUNNEL_FRAME_MAX then
                local item = ttree:add(TF.frame, tvb:range(off, len - off))
                item:add_proto_expert_info(TE.too_long, string.format(
                    "No end byte within %d bytes", len - off))
                infos[#infos + 1] = "[Malformed: tunnel frame too long]"
                off = len
                break
            end
            -- The end of this frame comes with a later segment.
            pinfo.desegment_offset = off
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        local flen = fin - off -- bytes from the start byte through fin
        if s:byte(fin) == FRAME_START then
            local item = ttree:add(TF.frame, tvb:range(off, flen - 1))
            item:add_proto_expert_info(TE.cut, "Frame cut off by a new start byte")
            infos[#infos + 1] = "[cut-off tunnel frame]"
            off = fin - 1
        else
            local item = ttree:add(TF.frame, tvb:range(off, flen))
            ordinal = ordinal + 1
            local datagram, bad = unstuff(s:sub(off + 2, fin - 1))
            if flen > TUNNEL_FRAME_MAX then
                item:add_proto_expert_info(TE.too_long, string.format(
                    "Frame of %d bytes; the tunnel programs keep at most %d", flen,
                    TUNNEL_FRAME_MAX))
            end
            if bad then
                item:add_proto_expert_info(TE.bad_escape, string.format(
                    "Bad escape at byte %d of the frame", bad + 1))
                infos[#infos + 1] = "[Malformed: bad escape in tunnel frame]"
            else
                item:add(TF.datagram_len, #datagram):set_generated()
                if #datagram == 0 then
                    item:append_text(" (empty datagram)")
                    infos[#infos + 1] = "empty datagram"
                else
                    local dtvb = ByteArray.new(datagram, true):tvb("Unstuffed datagram")
                    infos[#infos + 1] = dissect_frame(dtvb, pinfo, item,
                                                      pinfo.number .. ":" .. ordinal)
                end
            end
            off = fin
        end
    end
    return table.concat(infos, " | ")
end

function tunnel.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "JORVANEL"
    local text = guarded(tree, tunnel, dissect_stream, tvb, pinfo, tree)
    if text ~= "" then
        pinfo.cols.info = "Tunnel: " .. text
    end
    return tvb:captured_len()
end

-- ---- Registration -----------------------------------------------------------------

local registered_udp, registered_tcp

local function register_ports()
    local udp = DissectorTable.get("udp.port")
    local tcp = DissectorTable.get("tcp.port")
    if registered_udp then
        udp:remove_all(jorvanel)
    end
    if registered_tcp then
        tcp:remove_all(tunnel)
    end
    registered_udp = jorvanel.prefs.udp_ports
    registered_tcp = jorvanel.prefs.tcp_ports
    if registered_udp ~= "" then
        udp:add(registered_udp, jorvanel)
    end
    if registered_tcp ~= "" then
        tcp:add(registered_tcp, tunnel)
    end
end

function jorvanel.prefs_changed()
    if registered_udp ~= jorvanel.prefs.udp_ports or registered_tcp ~= jorvanel.prefs.tcp_ports then
        register_ports()
    end
end

register_ports()
