# T31 network script: routes, addresses and DNS of the VPN adapter. Every change is recorded in a
# state record, so that exactly those changes can be undone; what existed before is never touched.
# Runs in Windows PowerShell 5.1 (and later). The program appends one call: Initialize-T31Network
# for the set-up, whose only output is the state record as compact JSON, or Restore-T31Network with
# that record for the clean-up.
#
# With a journal file, the set-up writes the state record there before its first change and again
# before each further change, so that a process ended at any point leaves a record that lists
# everything it may have changed; the program hands that record to Restore-T31Network on its next
# start. (Undoing a change that was never made finds nothing to undo.)
#
# The plan's values (adapter addresses, resolvers, the half routes, the metrics) are not written
# here: the program puts them before this text as $T31Plan, from the one place that defines them.

# The journal of this run; empty: none.
$script:T31Journal = ''

# Writes the state record to the journal so that a crash leaves the old record or the new one:
# a new file beside it, flushed to the disk, then put in its place.
function Save-T31Journal {
    param($State)
    if (-not $script:T31Journal) { return }
    $bytes = (New-Object System.Text.UTF8Encoding $false).GetBytes(($State | ConvertTo-Json -Compress -Depth 8))
    $next = $script:T31Journal + '.new'
    $stream = [System.IO.File]::Open($next, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
    try {
        $stream.Write($bytes, 0, $bytes.Length)
        $stream.Flush($true)
    } finally {
        $stream.Dispose()
    }
    if ([System.IO.File]::Exists($script:T31Journal)) {
        [System.IO.File]::Replace($next, $script:T31Journal, [NullString]::Value)
    } else {
        [System.IO.File]::Move($next, $script:T31Journal)
    }
}

# The routes of the active store to $Prefix on interface $Index whose next hop is $Gateway; none
# when there are none or the query fails.
function Get-T31ExactRoute {
    param([string]$Prefix, [int]$Index, [string]$Gateway)
    $routes = @()
    try {
        $routes = @(Get-NetRoute -DestinationPrefix $Prefix -InterfaceIndex $Index -PolicyStore ActiveStore -ErrorAction SilentlyContinue)
    } catch {
        $routes = @()
    }
    # Written to the pipeline one by one; callers collect them with @().
    $routes | Where-Object { $null -ne $_ -and [string]$_.NextHop -eq $Gateway }
}

# Creates the route unless an exact one exists; records only a route it created itself.
function Add-T31Route {
    param($State, [string]$Prefix, $Adapter, [string]$Gateway, [int]$Metric)
    $index = [int]$Adapter.InterfaceIndex
    if (@(Get-T31ExactRoute -Prefix $Prefix -Index $index -Gateway $Gateway).Count -gt 0) { return }
    # Journaled before it is made.
    $entry = [ordered]@{
        Prefix  = $Prefix
        Index   = $index
        Guid    = [string]$Adapter.InterfaceGuid
        Gateway = $Gateway
        Metric  = $Metric
    }
    [void]$State.Routes.Add($entry)
    Save-T31Journal $State
    try {
        New-NetRoute -DestinationPrefix $Prefix -InterfaceIndex $index -NextHop $Gateway -RouteMetric $Metric -PolicyStore ActiveStore | Out-Null
    } catch {
        $State.Routes.Remove($entry)
        Save-T31Journal $State
        # Another component may have added the same route meanwhile: then it is theirs.
        if (@(Get-T31ExactRoute -Prefix $Prefix -Index $index -Gateway $Gateway).Count -gt 0) { return }
        throw
    }
}

# Adds the address unless it is there with the same prefix length; records only what it added.
function Add-T31Address {
    param($State, $Adapter, [string]$Address, [int]$Prefix)
    $index = [int]$Adapter.InterfaceIndex
    $present = @()
    try {
        $present = @(Get-NetIPAddress -InterfaceIndex $index -IPAddress $Address -ErrorAction SilentlyContinue | Where-Object { $null -ne $_ })
    } catch {
        $present = @()
    }
    if (@($present | Where-Object { [int]$_.PrefixLength -eq $Prefix }).Count -gt 0) { return }
    if ($present.Count -gt 0) { throw "Conflicting address prefix: $Address" }
    # Journaled before it is made.
    $entry = [ordered]@{ Address = $Address; Prefix = $Prefix }
    [void]$State.Addresses.Add($entry)
    Save-T31Journal $State
    try {
        New-NetIPAddress -InterfaceIndex $index -IPAddress $Address -PrefixLength $Prefix -PolicyStore ActiveStore | Out-Null
    } catch {
        $State.Addresses.Remove($entry)
        Save-T31Journal $State
        throw
    }
}

# The adapter with interface index $Index if it still carries the GUID $Guid, else $null.
function Get-T31SameAdapter {
    param([int]$Index, [string]$Guid)
    try {
        $adapter = Get-NetAdapter -InterfaceIndex $Index -ErrorAction SilentlyContinue | Select-Object -First 1
    } catch {
        return $null
    }
    if ($null -eq $adapter -or [string]$adapter.InterfaceGuid -ne $Guid) { return $null }
    return $adapter
}

# Undoes what the state record lists, going on after every failure; fails at the end with all
# failure messages joined by '; '.
function Restore-T31Network {
    param($State)
    $failures = New-Object System.Collections.Generic.List[string]

    foreach ($name in @($State.NrptNames | Where-Object { $_ })) {
        try {
            $rule = $null
            try { $rule = Get-DnsClientNrptRule -Name $name -ErrorAction Stop } catch { $rule = $null }
            if ($null -ne $rule) { Remove-DnsClientNrptRule -Name $name -Force }
        } catch {
            $failures.Add("NRPT rule ${name}: $($_.Exception.Message)")
        }
    }

    foreach ($route in @($State.Routes | Where-Object { $null -ne $_ })) {
        try {
            if ($null -eq (Get-T31SameAdapter -Index ([int]$route.Index) -Guid ([string]$route.Guid))) { continue }
            $exact = @(Get-T31ExactRoute -Prefix ([string]$route.Prefix) -Index ([int]$route.Index) -Gateway ([string]$route.Gateway))
            foreach ($found in $exact) {
                if ([int]$found.RouteMetric -eq [int]$route.Metric) { $found | Remove-NetRoute -Confirm:$false }
            }
        } catch {
            $failures.Add("route $($route.Prefix): $($_.Exception.Message)")
        }
    }

    $adapter = Get-T31SameAdapter -Index ([int]$State.Index) -Guid ([string]$State.Guid)
    if ($null -ne $adapter) {
        $index = [int]$State.Index
        foreach ($address in @($State.Addresses | Where-Object { $null -ne $_ })) {
            try {
                $present = @(Get-NetIPAddress -InterfaceIndex $index -IPAddress ([string]$address.Address) -PolicyStore ActiveStore -ErrorAction SilentlyContinue |
                    Where-Object { $null -ne $_ -and [int]$_.PrefixLength -eq [int]$address.Prefix })
                if ($present.Count -gt 0) { $present | Remove-NetIPAddress -Confirm:$false }
            } catch {
                $failures.Add("address $($address.Address): $($_.Exception.Message)")
            }
        }
        if ($State.DnsChanged) {
            foreach ($dns in @($State.Dns | Where-Object { $null -ne $_ })) {
                try {
                    # Each family's own server list: the set-up changed only what it names.
                    $servers = [string[]]@($dns.Servers | Where-Object { $_ })
                    $current = Get-DnsClientServerAddress -InterfaceIndex $index -AddressFamily ([string]$dns.Family)
                    if ($servers.Count -gt 0) {
                        $current | Set-DnsClientServerAddress -ServerAddresses $servers
                    } else {
                        $current | Set-DnsClientServerAddress -ResetServerAddresses
                    }
                } catch {
                    $failures.Add("DNS $($dns.Family): $($_.Exception.Message)")
                }
            }
        }
        if ($State.DhcpChanged) {
            try {
                Set-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 -Dhcp ([string]$State.Dhcp)
            } catch {
                $failures.Add("DHCP: $($_.Exception.Message)")
            }
        }
    }

    if ($failures.Count -gt 0) { throw ($failures -join '; ') }
}

# Configures the VPN adapter $Name; $Prefixes are the server's bypass prefixes ('a.b.c.d/32').
# Writes the state record; on failure undoes what it recorded and fails with the message (and the
# rollback's, after '; rollback: '). $JournalPath names the journal; a rollback that succeeded
# removes it, one that failed leaves it for the next start.
function Initialize-T31Network {
    param([string]$Name, [string[]]$Prefixes, [int]$ReadyTimeoutSeconds = 20, [string]$JournalPath = '')
    $script:T31Journal = $JournalPath

    # Compared as text: the name must never act as a wildcard pattern.
    $adapters = @(Get-NetAdapter | Where-Object { [string]$_.Name -eq $Name })
    if ($adapters.Count -ne 1) { throw "Network adapter not found: $Name" }
    $adapter = $adapters[0]
    $index = [int]$adapter.InterfaceIndex

    $state = [ordered]@{
        Index       = $index
        Guid        = [string]$adapter.InterfaceGuid
        Routes      = New-Object System.Collections.ArrayList
        Addresses   = New-Object System.Collections.ArrayList
        NrptNames   = New-Object System.Collections.ArrayList
        Dns         = New-Object System.Collections.ArrayList
        DnsChanged  = $false
        Dhcp        = [string](Get-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4).Dhcp
        DhcpChanged = $false
    }
    foreach ($family in @('IPv4', 'IPv6')) {
        $servers = @((Get-DnsClientServerAddress -InterfaceIndex $index -AddressFamily $family).ServerAddresses | Where-Object { $_ })
        [void]$state.Dns.Add([ordered]@{ Family = $family; Servers = [string[]]$servers })
    }

    try {
        Save-T31Journal $state
        $best = $null
        $bestCost = [long]::MaxValue
        $defaults = @(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction SilentlyContinue |
            Where-Object { $null -ne $_ -and [int]$_.InterfaceIndex -ne $index -and [string]$_.NextHop -ne '0.0.0.0' })
        foreach ($route in $defaults) {
            $interface = Get-NetIPInterface -InterfaceIndex ([int]$route.InterfaceIndex) -AddressFamily IPv4 -ErrorAction SilentlyContinue
            if ($null -eq $interface) { continue }
            $cost = [long]$route.RouteMetric + [long]$interface.InterfaceMetric
            if ($cost -lt $bestCost) {
                $best = $route
                $bestCost = $cost
            }
        }
        if ($null -eq $best) { throw 'No usable IPv4 default gateway found.' }
        $physical = Get-NetAdapter -InterfaceIndex ([int]$best.InterfaceIndex) -ErrorAction Stop
        $gateway = [string]$best.NextHop

        $seen = New-Object System.Collections.Generic.HashSet[string]
        foreach ($prefix in @($Prefixes)) {
            if (-not $seen.Add($prefix)) { continue }
            Add-T31Route -State $state -Prefix $prefix -Adapter $physical -Gateway $gateway -Metric $T31Plan.BypassMetric
        }

        $state.DhcpChanged = $true
        Save-T31Journal $state
        Set-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 -Dhcp Disabled

        Add-T31Address -State $state -Adapter $adapter -Address $T31Plan.Address4 -Prefix $T31Plan.Prefix4
        Add-T31Address -State $state -Adapter $adapter -Address $T31Plan.Address6 -Prefix $T31Plan.Prefix6

        # A new address may stay tentative for seconds; traffic routed before that fails.
        $deadline = (Get-Date).AddSeconds($ReadyTimeoutSeconds)
        while ($true) {
            $addresses = @(Get-NetIPAddress -InterfaceIndex $index -ErrorAction SilentlyContinue |
                Where-Object { $null -ne $_ -and ([string]$_.IPAddress -eq $T31Plan.Address4 -or [string]$_.IPAddress -eq $T31Plan.Address6) })
            if (@($addresses | Where-Object { [int]$_.AddressState -eq 2 }).Count -gt 0) { throw 'VPN address conflict detected.' }
            $has4 = @($addresses | Where-Object { [string]$_.IPAddress -eq $T31Plan.Address4 }).Count -gt 0
            $has6 = @($addresses | Where-Object { [string]$_.IPAddress -eq $T31Plan.Address6 }).Count -gt 0
            $waiting = @($addresses | Where-Object { [int]$_.AddressState -ne 4 }).Count
            if ($has4 -and $has6 -and $waiting -eq 0) { break }
            if ((Get-Date) -ge $deadline) { throw "VPN addresses did not become ready within $ReadyTimeoutSeconds seconds." }
            Start-Sleep -Milliseconds 200
        }

        $state.DnsChanged = $true
        Save-T31Journal $state
        Set-DnsClientServerAddress -InterfaceIndex $index -ServerAddresses $T31Plan.Resolvers

        $rule = Add-DnsClientNrptRule -Namespace '.' -NameServers $T31Plan.Resolvers -Comment ('T31 managed VPN DNS ' + [guid]::NewGuid().ToString()) -PassThru
        [void]$state.NrptNames.Add([string]$rule.Name)
        Save-T31Journal $state

        foreach ($prefix in $T31Plan.HalfRoutes4) {
            Add-T31Route -State $state -Prefix $prefix -Adapter $adapter -Gateway '0.0.0.0' -Metric $T31Plan.TunnelMetric
        }
        foreach ($prefix in $T31Plan.HalfRoutes6) {
            Add-T31Route -State $state -Prefix $prefix -Adapter $adapter -Gateway '::' -Metric $T31Plan.TunnelMetric
        }

        Clear-DnsClientCache
        $state | ConvertTo-Json -Compress -Depth 8
    } catch {
        $message = $_.Exception.Message
        try {
            Restore-T31Network $state
            if ($script:T31Journal) { Remove-Item -LiteralPath $script:T31Journal -Force -ErrorAction SilentlyContinue }
        } catch {
            $message += '; rollback: ' + $_.Exception.Message
        }
        throw $message
    }
}
