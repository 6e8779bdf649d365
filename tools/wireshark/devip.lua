-- devip.lua: Wireshark dissector for the devip device protocol.
--
--   UDP 50002  announcement: N (1 byte), N 32-byte device records, CRC-32
--              of the record bytes (little-endian)
--   UDP 50003  exchange frame: type (1), payload length (4, LE), device
--              UID (8, LE), payload, CRC-32 of everything before it (LE);
--              a 24-byte DATA payload is a configuration order or reply
--
-- Load it with `tshark -X lua_script:devip.lua` (or `wireshark -X ...`), or
-- copy it into a Lua plug-in folder (`tshark -G folders` lists them).
-- Field names are what users type into display filters: keep them stable.

-- Installed in a plug-in folder and also named with -X: the second copy
-- cannot register the protocol again, and says so instead of failing.
local registered, devip = pcall(Proto, "devip", "devip device protocol")
if not registered then
    io.stderr:write("devip.lua: the devip protocol is already registered (a copy in a plug-in folder?); " ..
        debug.getinfo(1, "S").source:gsub("^@", "") .. " not loaded\n")
    return
end

local ANNOUNCE_PORT = 50002
local COMMAND_PORT = 50003
local RECORD_SIZE = 32
local MAX_RECORDS = 64 -- the table's slots; devip keeps no more
local FRAME_OVERHEAD = 17
local COMMAND_SIZE = 24

local FRAME_DATA, FRAME_DATA_ACK, FRAME_FIN, FRAME_FIN_ACK = 1, 3, 5, 7
local frame_types = { [1] = "DATA", [3] = "DATA_ACK", [5] = "FIN", [7] = "FIN_ACK" }

local CMD_SET_DHCP = 4
local DHCP_ON, DHCP_OFF = 6, 0
local command_names = { [0] = "set IP", [4] = "DHCP", [6] = "set root IP" }
local command_words = { [0] = "set-ip", [4] = "dhcp", [6] = "set-root-ip" }

local f = {
    announce_count = ProtoField.uint8("devip.announce.count", "Device count"),
    announce_record = ProtoField.none("devip.announce.record", "Device record"),
    announce_uid = ProtoField.uint64("devip.announce.uid", "UID", base.HEX),
    announce_opaque12 = ProtoField.bytes("devip.announce.opaque12", "Uninterpreted (12 bytes)"),
    announce_ip = ProtoField.ipv4("devip.announce.ip", "Address"),
    announce_mask = ProtoField.ipv4("devip.announce.mask", "Mask"),
    announce_opaque4 = ProtoField.bytes("devip.announce.opaque4", "Uninterpreted (4 bytes)"),
    announce_crc = ProtoField.uint32("devip.announce.crc", "CRC-32", base.HEX),
    announce_crc_status = ProtoField.string("devip.announce.crc_status", "CRC status"),

    frame_type = ProtoField.uint8("devip.frame.type", "Type", base.DEC, frame_types),
    frame_length = ProtoField.uint32("devip.frame.length", "Payload length"),
    frame_uid = ProtoField.uint64("devip.frame.uid", "UID", base.HEX),
    frame_payload = ProtoField.bytes("devip.frame.payload", "Payload"),
    frame_crc = ProtoField.uint32("devip.frame.crc", "CRC-32", base.HEX),
    frame_crc_status = ProtoField.string("devip.frame.crc_status", "CRC status"),
    frame_resend_of = ProtoField.framenum("devip.frame.resend_of", "Resend of frame", base.NONE, frametype.DUP_ACK),
    frame_ack_to = ProtoField.framenum("devip.frame.ack_to", "Acknowledges frame", base.NONE, frametype.ACK),
    frame_acked_in = ProtoField.framenum("devip.frame.acked_in", "Acknowledged in frame", base.NONE, frametype.ACK),

    order_role = ProtoField.string("devip.order.role", "Record"),
    order_command = ProtoField.uint8("devip.order.command", "Command", base.DEC, command_names),
    order_status = ProtoField.int8("devip.order.status", "Status"),
    order_reserved = ProtoField.bytes("devip.order.reserved", "Reserved"),
    order_uid = ProtoField.uint64("devip.order.uid", "UID", base.HEX),
    order_ip = ProtoField.ipv4("devip.order.ip", "Address"),
    order_mask = ProtoField.ipv4("devip.order.mask", "Mask"),
}
devip.fields = f

local e = {
    announce_bad_crc = ProtoExpert.new("devip.announce.bad_crc", "Announcement CRC is wrong",
        expert.group.CHECKSUM, expert.severity.ERROR),
    announce_too_many = ProtoExpert.new("devip.announce.too_many", "Device count above 64",
        expert.group.PROTOCOL, expert.severity.NOTE),
    announce_truncated = ProtoExpert.new("devip.announce.truncated", "Announcement shorter than its count says",
        expert.group.MALFORMED, expert.severity.ERROR),
    announce_trailing = ProtoExpert.new("devip.announce.trailing", "Bytes after the CRC (ignored)",
        expert.group.PROTOCOL, expert.severity.NOTE),
    frame_bad_crc = ProtoExpert.new("devip.frame.bad_crc", "Frame CRC is wrong",
        expert.group.CHECKSUM, expert.severity.ERROR),
    frame_unknown_type = ProtoExpert.new("devip.frame.unknown_type", "Unknown frame type",
        expert.group.PROTOCOL, expert.severity.ERROR),
    frame_truncated = ProtoExpert.new("devip.frame.truncated", "Frame shorter than its length field says",
        expert.group.MALFORMED, expert.severity.ERROR),
    frame_control_payload = ProtoExpert.new("devip.frame.control_payload", "Control frame with a payload",
        expert.group.PROTOCOL, expert.severity.WARN),
    frame_trailing = ProtoExpert.new("devip.frame.trailing", "Bytes after the CRC (ignored)",
        expert.group.PROTOCOL, expert.severity.NOTE),
    frame_resend = ProtoExpert.new("devip.frame.resend", "Resend of an earlier frame",
        expert.group.SEQUENCE, expert.severity.NOTE),
    frame_unanswered = ProtoExpert.new("devip.frame.ack_unmatched", "Acknowledges no earlier frame of this UID",
        expert.group.SEQUENCE, expert.severity.WARN),
    order_unknown_command = ProtoExpert.new("devip.order.unknown_command", "Unknown command",
        expert.group.PROTOCOL, expert.severity.ERROR),
    order_bad_status = ProtoExpert.new("devip.order.bad_status", "Status not allowed in this order",
        expert.group.PROTOCOL, expert.severity.WARN),
    order_uid_mismatch = ProtoExpert.new("devip.order.uid_mismatch", "UID differs from the frame's UID",
        expert.group.PROTOCOL, expert.severity.WARN),
    order_failed = ProtoExpert.new("devip.order.failed", "Device answered with a failure status",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    data_not_record = ProtoExpert.new("devip.frame.not_record", "Payload is not a 24-byte configuration record",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
devip.experts = {
    e.announce_bad_crc, e.announce_too_many, e.announce_truncated, e.announce_trailing,
    e.frame_bad_crc, e.frame_unknown_type, e.frame_truncated, e.frame_control_payload,
    e.frame_trailing, e.frame_resend, e.frame_unanswered, e.order_unknown_command,
    e.order_bad_status, e.order_uid_mismatch, e.order_failed, e.data_not_record,
}

-- CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial and final 0xFFFFFFFF).
local bits = bit32 or bit
local crc_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if bits.band(c, 1) == 1 then
            c = bits.bxor(bits.rshift(c, 1), 0xEDB88320)
        else
            c = bits.rshift(c, 1)
        end
    end
    crc_table[i] = c
end

local function crc32(bytes, first, last) -- over string positions first..last (1-based)
    local crc = 0xFFFFFFFF
    for i = first, last do
        local index = bits.band(bits.bxor(crc, bytes:byte(i)), 0xFF)
        crc = bits.bxor(bits.rshift(crc, 8), crc_table[index])
    end
    -- bit's results are signed; bring both libraries to 0 .. 2^32-1
    return bits.band(bits.bnot(crc), 0xFFFFFFFF) % 4294967296
end

-- The UID as devip prints it: lower-case hex, no prefix, no leading zeros.
local function uid_text(uid)
    local text = uid:tohex():lower():gsub("^0+", "")
    return text == "" and "0" or text
end

local function plural(n, word)
    return n .. " " .. word .. (n == 1 and "" or "s")
end

-- Per-frame results of the conversation pass, kept so that a frame reads the
-- same when Wireshark dissects it again; and the exchange in progress per UID.
local frame_notes = {}
local exchanges = {}

function devip.init()
    frame_notes = {}
    exchanges = {}
end

-- Follows the exchange of the frame's UID: a message starts with a DATA frame
-- and ends with its FIN_ACKs. Within one message a frame identical to an
-- earlier one is a resend, and DATA_ACK and FIN_ACK answer the latest DATA
-- and FIN. The first DATA sender seen for a UID gives orders; DATA from
-- anyone else is the device's reply.
local function follow_exchange(pinfo, type, uid_key, raw)
    local number = pinfo.number
    local notes = frame_notes[number]
    if notes then
        return notes
    end
    notes = {}
    local state = exchanges[uid_key]
    if not state then
        state = {}
        exchanges[uid_key] = state
    end
    local sender = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local message = state.message
    local seen = message and message.seen[raw]
    if type == FRAME_DATA and (not seen or message.finished) then
        state.order_sender = state.order_sender or sender
        message = { seen = {}, role = state.order_sender == sender and "order" or "reply" }
        state.message = message
        seen = nil
    end
    if message then
        if seen then
            notes.resend_of = seen
        else
            message.seen[raw] = number
        end
        if type == FRAME_DATA then
            message.data = number
        elseif type == FRAME_FIN then
            message.fin = number
        elseif type == FRAME_DATA_ACK then
            notes.ack_to = message.data
        elseif type == FRAME_FIN_ACK then
            notes.ack_to = message.fin
            message.finished = true
        end
        notes.role = message.role
        -- Seen when the answered frame is dissected again (the GUI, tshark -2).
        local answered = notes.ack_to and frame_notes[notes.ack_to]
        if answered and not answered.acked_in then
            answered.acked_in = number
        end
    end
    frame_notes[number] = notes
    return notes
end

local function with_flags(info, flags)
    return #flags == 0 and info or info .. " [" .. table.concat(flags, ", ") .. "]"
end

local announce_crc_items = {
    crc = f.announce_crc, status = f.announce_crc_status, bad = e.announce_bad_crc,
    trailing = e.announce_trailing, what = "Announcement",
}
local frame_crc_items = {
    crc = f.frame_crc, status = f.frame_crc_status, bad = e.frame_bad_crc,
    trailing = e.frame_trailing, what = "Frame",
}

-- Shows the CRC stored at crc_offset, its status against `computed`, and
-- bytes after it; returns true when the CRC is right.
local function add_crc(tree, tvb, crc_offset, computed, items, flags)
    local stored = tvb(crc_offset, 4):le_uint()
    local crc_item = tree:add_le(items.crc, tvb(crc_offset, 4))
    local good = stored == computed
    if good then
        tree:add(items.status, "good"):set_generated()
    else
        crc_item:append_text(string.format(" [should be 0x%08x]", computed))
        tree:add(items.status, "bad"):set_generated()
        crc_item:add_proto_expert_info(items.bad,
            string.format("%s CRC 0x%08x is wrong, 0x%08x expected", items.what, stored, computed))
        flags[#flags + 1] = "bad CRC"
    end
    local after = tvb:len() - crc_offset - 4
    if after > 0 then
        tree:add_tvb_expert_info(items.trailing, tvb(crc_offset + 4), after .. " bytes after the CRC (ignored)")
    end
    return good
end

local function dissect_announcement(tvb, pinfo, root)
    local size = tvb:len()
    local tree = root:add(devip, tvb(), "devip announcement")
    local raw = tvb:raw()
    local count = tvb(0, 1):uint()
    local flags = {}
    local count_item = tree:add(f.announce_count, tvb(0, 1))
    if count > MAX_RECORDS then
        -- Valid on the wire: only devip's table ends at 64 (devipctl lists them all).
        count_item:add_proto_expert_info(e.announce_too_many,
            "Device count " .. count .. " above 64: devip keeps the first 64")
        flags[#flags + 1] = "count above 64"
    end
    local crc_offset = 1 + RECORD_SIZE * count
    local present = math.min(count, math.floor((size - 1) / RECORD_SIZE))
    for i = 0, present - 1 do
        local at = 1 + i * RECORD_SIZE
        local uid = tvb(at, 8):le_uint64()
        local record = tree:add(f.announce_record, tvb(at, RECORD_SIZE))
        record:set_text(string.format("Device %d: uid=%s %s/%s", i, uid_text(uid),
            tostring(tvb(at + 20, 4):ipv4()), tostring(tvb(at + 24, 4):ipv4())))
        record:add_le(f.announce_uid, tvb(at, 8))
        record:add(f.announce_opaque12, tvb(at + 8, 12))
        record:add(f.announce_ip, tvb(at + 20, 4))
        record:add(f.announce_mask, tvb(at + 24, 4))
        record:add(f.announce_opaque4, tvb(at + 28, 4))
    end
    if size < crc_offset + 4 then
        tree:add_proto_expert_info(e.announce_truncated, string.format(
            "Announcement of %d bytes; %d devices need %d", size, count, crc_offset + 4))
        tree:add(f.announce_crc_status, "bad"):set_generated()
        flags[#flags + 1] = "truncated"
    else
        add_crc(tree, tvb, crc_offset, crc32(raw, 2, crc_offset), announce_crc_items, flags)
    end
    pinfo.cols.info = with_flags("Announcement: " .. plural(count, "device"), flags)
end

-- Decodes a 24-byte DATA payload; returns the Info column's words for it.
local function dissect_command(tvb, frame_uid, role, payload_item)
    local code = tvb(0, 1):uint()
    local status = tvb(1, 1):int()
    local uid = tvb(8, 8):le_uint64()
    local address = tostring(tvb(16, 4):ipv4())
    local mask = tostring(tvb(20, 4):ipv4())
    local name = command_words[code] or ("command-" .. code)
    local sub = payload_item:add(tvb(), role == "reply" and "Configuration reply" or "Configuration order")
    sub:add(f.order_role, role or "order"):set_generated()
    local code_item = sub:add(f.order_command, tvb(0, 1))
    if not command_names[code] then
        code_item:add_proto_expert_info(e.order_unknown_command, "Unknown command " .. code)
    end
    local status_item = sub:add(f.order_status, tvb(1, 1))
    sub:add(f.order_reserved, tvb(2, 6))
    local uid_item = sub:add_le(f.order_uid, tvb(8, 8))
    if uid ~= frame_uid then
        uid_item:add_proto_expert_info(e.order_uid_mismatch,
            "UID " .. uid_text(uid) .. " differs from the frame's UID " .. uid_text(frame_uid))
    end
    sub:add(f.order_ip, tvb(16, 4))
    sub:add(f.order_mask, tvb(20, 4))

    local words
    if role == "reply" then
        -- devip turns the status into its result code: 1 and 2 give 10065,
        -- other positives 10063 + s, negatives 10070 + |s|.
        local result = status == 0 and 0 or (status > 0 and 10063 + math.max(status, 2) or 10070 - status)
        status_item:append_text(string.format(" (device status; devip result %d)", result))
        if status ~= 0 then
            status_item:add_proto_expert_info(e.order_failed,
                string.format("Device status %d: devip reports %d", status, result))
        end
        words = string.format("reply %s status=%d", name, status)
    elseif code == CMD_SET_DHCP then
        local unsigned = tvb(1, 1):uint()
        if unsigned == DHCP_ON then
            status_item:append_text(" (DHCP on)")
            words = "dhcp-on"
        elseif unsigned == DHCP_OFF then
            status_item:append_text(" (DHCP off)")
            words = "dhcp-off"
        else
            status_item:add_proto_expert_info(e.order_bad_status, "DHCP order with status " .. unsigned)
            words = "dhcp status=" .. unsigned
        end
    else
        words = string.format("%s %s/%s", name, address, mask)
        if status ~= 0 and command_names[code] then
            status_item:add_proto_expert_info(e.order_bad_status, "Order with status " .. status)
            words = words .. " status=" .. status
        end
    end
    if uid ~= frame_uid then
        words = words .. " order-uid=" .. uid_text(uid)
    end
    return words
end

local function dissect_frame(tvb, pinfo, root)
    local size = tvb:len()
    local tree = root:add(devip, tvb(), "devip exchange frame")
    local type = tvb(0, 1):uint()
    tree:append_text(", " .. (frame_types[type] or "unknown type"))
    local flags = {}
    local type_name = frame_types[type] or ("type " .. type)
    local type_item = tree:add(f.frame_type, tvb(0, 1))
    if not frame_types[type] then
        type_item:add_proto_expert_info(e.frame_unknown_type, "Unknown frame type " .. type)
        flags[#flags + 1] = "unknown type"
    end
    if size < FRAME_OVERHEAD then
        -- Show what there is; the header alone needs 13 bytes and the CRC 4 more.
        if size >= 5 then
            tree:add_le(f.frame_length, tvb(1, 4))
        end
        if size >= 13 then
            tree:add_le(f.frame_uid, tvb(5, 8))
        end
        tree:add_proto_expert_info(e.frame_truncated, string.format("Frame of %d bytes; at least 17 needed", size))
        tree:add(f.frame_crc_status, "bad"):set_generated()
        pinfo.cols.info = type_name .. " [truncated]"
        return
    end
    local length = tvb(1, 4):le_uint()
    local uid = tvb(5, 8):le_uint64()
    local uid_key = uid:tohex()
    local length_item = tree:add_le(f.frame_length, tvb(1, 4))
    tree:add_le(f.frame_uid, tvb(5, 8))
    if type ~= FRAME_DATA and frame_types[type] and length ~= 0 then
        length_item:add_proto_expert_info(e.frame_control_payload, type_name .. " with a length of " .. length)
        flags[#flags + 1] = "length " .. length
    end

    local words
    local crc_offset = 13 + length
    local complete = crc_offset + 4 <= size
    if not complete then
        tree:add_proto_expert_info(e.frame_truncated, string.format(
            "Frame of %d bytes; a length of %d needs %d", size, length, crc_offset + 4))
        tree:add(f.frame_crc_status, "bad"):set_generated()
        flags[#flags + 1] = "truncated"
    else
        local raw = tvb:raw(0, crc_offset + 4)
        local payload_item
        if length > 0 then
            payload_item = tree:add(f.frame_payload, tvb(13, length))
        end
        local good = add_crc(tree, tvb, crc_offset, crc32(raw, 1, crc_offset), frame_crc_items, flags)

        -- Only frames that a peer would accept take part in the exchange.
        local notes = {}
        if good and frame_types[type] then
            notes = follow_exchange(pinfo, type, uid_key, raw)
        end
        if type == FRAME_DATA then
            if length == COMMAND_SIZE then
                words = dissect_command(tvb(13, COMMAND_SIZE):tvb(), uid, notes.role, payload_item)
            else
                tree:add_proto_expert_info(e.data_not_record,
                    "Payload of " .. length .. " bytes is not a 24-byte configuration record")
                words = "payload=" .. length
            end
        end
        if notes.resend_of then
            local item = tree:add(f.frame_resend_of, notes.resend_of):set_generated()
            -- FIN_ACK goes out three times by design: no note for its copies.
            if type == FRAME_FIN_ACK then
                item:set_text("Repeat of frame: " .. notes.resend_of .. " (FIN_ACK goes out three times)")
                flags[#flags + 1] = "repeat of " .. notes.resend_of
            else
                item:add_proto_expert_info(e.frame_resend, "Resend of frame " .. notes.resend_of)
                flags[#flags + 1] = "resend of " .. notes.resend_of
            end
        end
        if notes.acked_in then
            tree:add(f.frame_acked_in, notes.acked_in):set_generated()
        end
        if notes.ack_to then
            tree:add(f.frame_ack_to, notes.ack_to):set_generated()
        elseif good and (type == FRAME_DATA_ACK or type == FRAME_FIN_ACK) then
            tree:add_proto_expert_info(e.frame_unanswered,
                type_name .. " for uid " .. uid_text(uid) .. " answers no earlier " ..
                (type == FRAME_DATA_ACK and "DATA" or "FIN"))
        end
    end

    local info = type_name
    if words then
        info = info .. " " .. words
    end
    pinfo.cols.info = with_flags(info .. " uid=" .. uid_text(uid), flags)
end

-- UDP hands over no empty datagram; one would be nothing to show anyway.
function devip.dissector(tvb, pinfo, root)
    if tvb:len() == 0 then
        return 0
    end
    pinfo.cols.protocol = "DEVIP"
    local port = pinfo.match_uint
    if port ~= ANNOUNCE_PORT and port ~= COMMAND_PORT then
        port = (pinfo.dst_port == ANNOUNCE_PORT or pinfo.src_port == ANNOUNCE_PORT) and ANNOUNCE_PORT or COMMAND_PORT
    end
    if port == ANNOUNCE_PORT then
        dissect_announcement(tvb, pinfo, root)
    else
        dissect_frame(tvb, pinfo, root)
    end
    return tvb:len()
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(ANNOUNCE_PORT, devip)
udp_port:add(COMMAND_PORT, devip)
