// Windows Firewall and the networks' categories, asked through COM
// (INetFwPolicy2, INetworkListManager). Each answer that fails is said in
// `error` rather than guessed: Wine, and a locked-down PC, answer little.

// The GUIDs of netfw.h are defined here (initguid.h); libuuid lacks them.
// clang-format off
#include "platform/platform.hpp"
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <initguid.h>
#include <netfw.h>
#include <netlistmgr.h>
// clang-format on

#include <algorithm>
#include <cstdio>

#include "platform/windows_shared.hpp"

namespace devip::platform {

namespace {

// A firewall with more rules than this is listed this far (a PC has a few hundred).
constexpr int MAX_RULES = 65536;
constexpr int MAX_CONNECTIONS = 1024;

// Releases a COM interface when it goes out of scope.
template <typename Interface>
struct Held {
    Interface* pointer = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (pointer != nullptr) {
            pointer->Release();
        }
    }
    Interface* operator->() const { return pointer; }
    void** out() { return reinterpret_cast<void**>(&pointer); }
};

// COM on this thread for one query; a thread that has it already keeps its own.
// The multithreaded apartment: a single-threaded one makes a hidden window,
// which a console program need not have, and under headless Wine that waits
// about 10 s for a desktop that never comes.
struct ComScope {
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComScope() = default;
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (SUCCEEDED(result)) {
            CoUninitialize();
        }
    }
    bool usable() const { return SUCCEEDED(result) || result == RPC_E_CHANGED_MODE; }
};

std::string failure(const std::string& what, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
    return what + " (COM error " + code + ")";
}

// A BSTR's text, freed.
std::string taken_text(BSTR text) {
    if (text == nullptr) {
        return {};
    }
    std::string converted = narrow_text(std::wstring(text, SysStringLen(text)));
    SysFreeString(text);
    return converted;
}

std::string this_program() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length < path.size() ? length : 0);
    return narrow_text(path);
}

FirewallRule rule_of(INetFwRule* source) {
    FirewallRule rule;
    BSTR text = nullptr;
    if (SUCCEEDED(source->get_Name(&text))) {
        rule.name = taken_text(text);
    }
    text = nullptr;
    if (SUCCEEDED(source->get_LocalPorts(&text))) {
        rule.local_ports = taken_text(text);
    }
    text = nullptr;
    if (SUCCEEDED(source->get_ApplicationName(&text))) {
        rule.application = taken_text(text);
    }
    VARIANT_BOOL enabled = VARIANT_FALSE;
    rule.enabled = SUCCEEDED(source->get_Enabled(&enabled)) && enabled != VARIANT_FALSE;
    NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
    rule.allow = SUCCEEDED(source->get_Action(&action)) && action == NET_FW_ACTION_ALLOW;
    LONG protocol = 256;  // any; netfw.h of MinGW lacks NET_FW_IP_PROTOCOL_ANY
    if (SUCCEEDED(source->get_Protocol(&protocol))) {
        rule.protocol = static_cast<int>(protocol);
    }
    LONG profiles = 0;
    if (SUCCEEDED(source->get_Profiles(&profiles))) {
        rule.profiles = static_cast<unsigned>(profiles);
    }
    return rule;
}

// The inbound rules of `policy` into `state`; `error` says why not.
void read_rules(INetFwPolicy2* policy, FirewallState& state) {
    Held<INetFwRules> rules;
    HRESULT result = policy->get_Rules(&rules.pointer);
    Held<IUnknown> listing;
    if (SUCCEEDED(result) && rules.pointer != nullptr) {
        result = rules->get__NewEnum(&listing.pointer);
    }
    Held<IEnumVARIANT> each;
    if (SUCCEEDED(result) && listing.pointer != nullptr) {
        result = listing->QueryInterface(IID_IEnumVARIANT, each.out());
    }
    if (FAILED(result) || each.pointer == nullptr) {
        state.error =
            failure("the firewall's rules could not be listed", FAILED(result) ? result : E_POINTER);
        return;
    }
    for (int count = 0; count < MAX_RULES; ++count) {
        VARIANT item;
        VariantInit(&item);
        ULONG fetched = 0;
        if (each->Next(1, &item, &fetched) != S_OK || fetched != 1) {
            break;
        }
        Held<INetFwRule> rule;
        if (item.vt == VT_DISPATCH && item.pdispVal != nullptr &&
            SUCCEEDED(item.pdispVal->QueryInterface(IID_INetFwRule, rule.out()))) {
            NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
            if (SUCCEEDED(rule->get_Direction(&direction)) && direction == NET_FW_RULE_DIR_IN) {
                state.rules.push_back(rule_of(rule.pointer));
            }
        }
        VariantClear(&item);
    }
    state.rules_known = true;
}

// "{xxxxxxxx-xxxx-...}", as GetAdaptersAddresses names an adapter.
std::string guid_text(const GUID& id) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

bool same_id(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

NetworkCategory category_of(NLM_NETWORK_CATEGORY category) {
    switch (category) {
        case NLM_NETWORK_CATEGORY_PUBLIC:
            return NetworkCategory::public_network;
        case NLM_NETWORK_CATEGORY_PRIVATE:
            return NetworkCategory::private_network;
        case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED:
            return NetworkCategory::domain;
    }
    return NetworkCategory::unknown;
}

}  // namespace

std::string expanded_environment(const std::string& text) {
    if (text.find('%') == std::string::npos) {
        return text;
    }
    const std::wstring source = wide_text(text);
    // Windows' own limit for an expanded string, terminator included.
    std::wstring expanded(32768, L'\0');
    const DWORD length =
        ExpandEnvironmentStringsW(source.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
    if (length == 0 || length > expanded.size()) {
        return text;
    }
    expanded.resize(length - 1);
    return narrow_text(expanded);
}

FirewallState read_firewall() {
    FirewallState state;
    state.applies = true;
    state.program = this_program();
    const ComScope com;
    if (!com.usable()) {
        state.error = failure("COM could not be started", com.result);
        return state;
    }
    Held<INetFwPolicy2> policy;
    const HRESULT created =
        CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, policy.out());
    if (FAILED(created) || policy.pointer == nullptr) {
        state.error = failure("Windows Firewall did not answer", FAILED(created) ? created : E_POINTER);
        return state;
    }
    LONG current = 0;
    const HRESULT asked = policy->get_CurrentProfileTypes(&current);
    for (const unsigned profile : {PROFILE_DOMAIN, PROFILE_PRIVATE, PROFILE_PUBLIC}) {
        const auto type = static_cast<NET_FW_PROFILE_TYPE2>(profile);
        VARIANT_BOOL enabled = VARIANT_FALSE;
        const HRESULT told = policy->get_FirewallEnabled(type, &enabled);
        if (FAILED(told)) {
            state.error = failure("the firewall did not say whether it is on", told);
            return state;
        }
        FirewallProfile entry;
        entry.profile = profile;
        entry.enabled = enabled != VARIANT_FALSE;
        entry.active = SUCCEEDED(asked) && (static_cast<unsigned>(current) & profile) != 0;
        VARIANT_BOOL block_all = VARIANT_FALSE;
        NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
        const bool blocks_all =
            SUCCEEDED(policy->get_BlockAllInboundTraffic(type, &block_all)) && block_all != VARIANT_FALSE;
        const bool said = SUCCEEDED(policy->get_DefaultInboundAction(type, &inbound));
        entry.blocks_inbound = blocks_all || !said || inbound == NET_FW_ACTION_BLOCK;
        state.profiles.push_back(entry);
    }
    if (FAILED(asked)) {
        state.error = failure("the firewall did not say which profiles are active", asked);
    }
    state.known = true;
    read_rules(policy.pointer, state);
    return state;
}

NetworkCategories read_network_categories() {
    NetworkCategories categories;
    categories.applies = true;
    const ComScope com;
    if (!com.usable()) {
        categories.error = failure("COM could not be started", com.result);
        return categories;
    }
    Held<INetworkListManager> manager;
    HRESULT result = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                      manager.out());
    Held<IEnumNetworkConnections> connections;
    if (SUCCEEDED(result) && manager.pointer != nullptr) {
        result = manager->GetNetworkConnections(&connections.pointer);
    }
    if (FAILED(result) || connections.pointer == nullptr) {
        categories.error = failure("the network list did not answer", FAILED(result) ? result : E_POINTER);
        return categories;
    }
    std::vector<Adapter> adapters;
    list_adapters(adapters);
    for (int count = 0; count < MAX_CONNECTIONS; ++count) {
        Held<INetworkConnection> connection;
        ULONG fetched = 0;
        if (connections->Next(1, &connection.pointer, &fetched) != S_OK || fetched != 1) {
            break;
        }
        GUID id{};
        Held<INetwork> network;
        NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
        if (FAILED(connection->GetAdapterId(&id)) || FAILED(connection->GetNetwork(&network.pointer)) ||
            network.pointer == nullptr || FAILED(network->GetCategory(&category))) {
            categories.error = "a connection's network or category could not be read";
            continue;
        }
        const std::string adapter_id = guid_text(id);
        const auto adapter =
            std::find_if(adapters.begin(), adapters.end(),
                         [&adapter_id](const Adapter& each) { return same_id(each.id, adapter_id); });
        categories.interfaces.push_back(
            {adapter != adapters.end() ? adapter->link.name : adapter_id, category_of(category)});
    }
    categories.known = true;
    return categories;
}

}  // namespace devip::platform
