# Test doubles of the Windows network cmdlets over an in-memory model of adapters, routes,
# addresses, DNS server lists and name-resolution policy rules. The model is read from the JSON
# file named by $env:T31_FAKE_NET and written back after every change, so that a set-up and a
# later clean-up (separate processes) see one machine.
#
# Model: Adapters [{Name, InterfaceIndex, InterfaceGuid, Dhcp, InterfaceMetric}],
#   Routes [{DestinationPrefix, InterfaceIndex, NextHop, RouteMetric}],
#   Addresses [{InterfaceIndex, IPAddress, PrefixLength, AddressState}],
#   Dns [{InterfaceIndex, AddressFamily, ServerAddresses}], Nrpt [{Name, Namespace, NameServers, Comment}],
#   NewAddressState (state of an added address), CacheFlushes, Fail (["Cmdlet argument", ...]),
#   Kill (the same form: the process ends there at once, as if killed, before the change; with
#   "after " in front, right after the change).

$script:T31Model = Get-Content -Raw -LiteralPath $env:T31_FAKE_NET | ConvertFrom-Json

function Save-T31Model {
    $script:T31Model | ConvertTo-Json -Depth 8 | Set-Content -LiteralPath $env:T31_FAKE_NET
}

function Assert-T31NotKilledAfter([string]$Call) {
    if (@($script:T31Model.Kill) -contains "after $Call") { Stop-Process -Id $PID -Force }
}

function Assert-T31NoFault([string]$Call) {
    if (@($script:T31Model.Kill) -contains $Call) { Stop-Process -Id $PID -Force }
    if (@($script:T31Model.Fail) -contains $Call) { throw "injected failure: $Call" }
}

function Get-NetAdapter {
    [CmdletBinding()]
    param([string]$Name, [int]$InterfaceIndex = -1)
    $found = @($script:T31Model.Adapters | Where-Object {
            (-not $Name -or $_.Name -eq $Name) -and ($InterfaceIndex -lt 0 -or $_.InterfaceIndex -eq $InterfaceIndex) })
    if ($found.Count -eq 0 -and ($Name -or $InterfaceIndex -ge 0)) {
        Write-Error "No MSFT_NetAdapter objects found with property 'Name' equal to '$Name' or 'InterfaceIndex' equal to '$InterfaceIndex'."
        return
    }
    $found
}

function Get-NetIPInterface {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$AddressFamily)
    $adapter = $script:T31Model.Adapters | Where-Object { $_.InterfaceIndex -eq $InterfaceIndex }
    if (-not $adapter) { Write-Error "No MSFT_NetIPInterface objects found with InterfaceIndex $InterfaceIndex"; return }
    [pscustomobject]@{ InterfaceIndex = $InterfaceIndex; AddressFamily = $AddressFamily; Dhcp = $adapter.Dhcp; InterfaceMetric = $adapter.InterfaceMetric }
}

function Set-NetIPInterface {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$AddressFamily, [string]$Dhcp)
    Assert-T31NoFault "Set-NetIPInterface $Dhcp"
    $adapter = $script:T31Model.Adapters | Where-Object { $_.InterfaceIndex -eq $InterfaceIndex }
    if (-not $adapter) { throw "No MSFT_NetIPInterface objects found with InterfaceIndex $InterfaceIndex" }
    $adapter.Dhcp = $Dhcp
    Save-T31Model
    Assert-T31NotKilledAfter "Set-NetIPInterface $Dhcp"
}

function Get-NetRoute {
    [CmdletBinding()]
    param([string]$DestinationPrefix, [int]$InterfaceIndex = -1, [string]$AddressFamily, [string]$PolicyStore)
    $found = @($script:T31Model.Routes | Where-Object {
            $_.DestinationPrefix -eq $DestinationPrefix -and ($InterfaceIndex -lt 0 -or $_.InterfaceIndex -eq $InterfaceIndex) })
    if ($found.Count -eq 0) { Write-Error "No matching MSFT_NetRoute objects found"; return }
    $found
}

function New-NetRoute {
    [CmdletBinding()]
    param([string]$DestinationPrefix, [int]$InterfaceIndex, [string]$NextHop, [int]$RouteMetric, [string]$PolicyStore)
    Assert-T31NoFault "New-NetRoute $DestinationPrefix"
    if ($PolicyStore -ne 'ActiveStore') { throw "route not in the active store" }
    $route = [pscustomobject]@{ DestinationPrefix = $DestinationPrefix; InterfaceIndex = $InterfaceIndex; NextHop = $NextHop; RouteMetric = $RouteMetric }
    $script:T31Model.Routes = @($script:T31Model.Routes) + $route
    Save-T31Model
    Assert-T31NotKilledAfter "New-NetRoute $DestinationPrefix"
    $route
}

function Remove-NetRoute {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(ValueFromPipeline = $true)]$InputObject)
    process {
        Assert-T31NoFault "Remove-NetRoute $($InputObject.DestinationPrefix)"
        $script:T31Model.Routes = @($script:T31Model.Routes | Where-Object {
                -not ($_.DestinationPrefix -eq $InputObject.DestinationPrefix -and $_.InterfaceIndex -eq $InputObject.InterfaceIndex -and
                    $_.NextHop -eq $InputObject.NextHop -and $_.RouteMetric -eq $InputObject.RouteMetric) })
        Save-T31Model
    }
}

function Get-NetIPAddress {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$IPAddress, [string]$PolicyStore)
    $found = @($script:T31Model.Addresses | Where-Object {
            $_.InterfaceIndex -eq $InterfaceIndex -and (-not $IPAddress -or $_.IPAddress -eq $IPAddress) })
    if ($found.Count -eq 0) { Write-Error "No matching MSFT_NetIPAddress objects found"; return }
    $found
}

function New-NetIPAddress {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$IPAddress, [int]$PrefixLength, [string]$PolicyStore)
    Assert-T31NoFault "New-NetIPAddress $IPAddress"
    if ($PolicyStore -ne 'ActiveStore') { throw "address not in the active store" }
    $address = [pscustomobject]@{ InterfaceIndex = $InterfaceIndex; IPAddress = $IPAddress; PrefixLength = $PrefixLength; AddressState = $script:T31Model.NewAddressState }
    $script:T31Model.Addresses = @($script:T31Model.Addresses) + $address
    Save-T31Model
    Assert-T31NotKilledAfter "New-NetIPAddress $IPAddress"
    $address
}

function Remove-NetIPAddress {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(ValueFromPipeline = $true)]$InputObject)
    process {
        $script:T31Model.Addresses = @($script:T31Model.Addresses | Where-Object {
                -not ($_.InterfaceIndex -eq $InputObject.InterfaceIndex -and $_.IPAddress -eq $InputObject.IPAddress -and $_.PrefixLength -eq $InputObject.PrefixLength) })
        Save-T31Model
    }
}

function Get-DnsClientServerAddress {
    [CmdletBinding()]
    param([int]$InterfaceIndex, [string]$AddressFamily)
    $entry = $script:T31Model.Dns | Where-Object { $_.InterfaceIndex -eq $InterfaceIndex -and $_.AddressFamily -eq $AddressFamily }
    if (-not $entry) { Write-Error "No DNS client settings for interface $InterfaceIndex"; return }
    [pscustomobject]@{ InterfaceIndex = $InterfaceIndex; AddressFamily = $AddressFamily; ServerAddresses = @($entry.ServerAddresses) }
}

# Like the real cmdlet: by interface index, a server list sets the families of the addresses in
# it; a piped setting object limits the change to its own family.
function Set-DnsClientServerAddress {
    [CmdletBinding()]
    param([Parameter(ValueFromPipeline = $true)]$InputObject, [int]$InterfaceIndex = -1, [string[]]$ServerAddresses,
        [switch]$ResetServerAddresses)
    process {
        Assert-T31NoFault "Set-DnsClientServerAddress"
        $index = if ($InputObject) { $InputObject.InterfaceIndex } else { $InterfaceIndex }
        foreach ($entry in @($script:T31Model.Dns | Where-Object { $_.InterfaceIndex -eq $index })) {
            if ($InputObject -and $entry.AddressFamily -ne $InputObject.AddressFamily) { continue }
            if ($ResetServerAddresses) {
                $entry.ServerAddresses = @()
                continue
            }
            $mine = @($ServerAddresses | Where-Object { ($_ -like '*:*') -eq ($entry.AddressFamily -eq 'IPv6') })
            if ($mine.Count -gt 0 -or $InputObject) { $entry.ServerAddresses = $mine }
        }
        Save-T31Model
        Assert-T31NotKilledAfter "Set-DnsClientServerAddress"
    }
}

function Add-DnsClientNrptRule {
    [CmdletBinding()]
    param([string]$Namespace, [string[]]$NameServers, [string]$Comment, [switch]$PassThru)
    Assert-T31NoFault "Add-DnsClientNrptRule"
    $rule = [pscustomobject]@{ Name = '{' + [guid]::NewGuid().ToString().ToUpper() + '}'; Namespace = $Namespace; NameServers = $NameServers; Comment = $Comment }
    $script:T31Model.Nrpt = @($script:T31Model.Nrpt) + $rule
    Save-T31Model
    if ($PassThru) { $rule }
}

function Get-DnsClientNrptRule {
    [CmdletBinding()]
    param([string]$Name)
    $rule = $script:T31Model.Nrpt | Where-Object { $_.Name -eq $Name }
    if (-not $rule) { Write-Error "NRPT rule $Name not found"; return }
    $rule
}

function Remove-DnsClientNrptRule {
    [CmdletBinding()]
    param([string]$Name, [switch]$Force)
    $script:T31Model.Nrpt = @($script:T31Model.Nrpt | Where-Object { $_.Name -ne $Name })
    Save-T31Model
}

function Clear-DnsClientCache {
    [CmdletBinding()]
    param()
    Assert-T31NoFault "Clear-DnsClientCache"
    $script:T31Model.CacheFlushes = [int]$script:T31Model.CacheFlushes + 1
    Save-T31Model
}
