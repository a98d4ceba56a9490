# Logic of the window script under PowerShell 7 on Linux, without Windows Forms.
#   pwsh -NoProfile -File tests/gui/window_logic_test.ps1 [-WindowPath path/to/window.ps1]
# The script is the one the build composes from gui/window/ (ctest passes the build tree's
# gui/window.ps1, the one t31.exe carries); without -WindowPath the test composes one itself with
# cmake (cmake/gui_window.cmake). Checks the file's format and that it parses, then dot-sources it
# with $T31WindowLogicOnly set (its functions only; the start-up is skipped) and drives the logic
# with stand-ins for T, Translate-Message, the controls, the worker processes, the data protection
# API, the message box and the clipboard. Exits with status 1 when a check fails.
param(
    [string]$WindowPath = ''
)

$ErrorActionPreference = 'Stop'
$script:failures = 0
$script:checks = 0

function Show-Value {
    param($Value)
    if ($null -eq $Value) { return '<null>' }
    if ($Value -is [array] -or $Value -is [System.Collections.IList]) { return '@(' + ((@($Value) | ForEach-Object { Show-Value $_ }) -join ', ') + ')' }
    return ([string]$Value).Replace("`r", '\r').Replace("`n", '\n')
}

function Assert-Same {
    param([string]$Name, $Actual, $Expected)
    $script:checks++
    $a = Show-Value $Actual
    $e = Show-Value $Expected
    if ($a -cne $e) {
        $script:failures++
        Write-Host "FAIL $Name`n  expected: $e`n  actual:   $a"
    }
}

$work = Join-Path ([System.IO.Path]::GetTempPath()) ('t31-window-test-' + [guid]::NewGuid().ToString('N'))
[void][System.IO.Directory]::CreateDirectory($work)

try {
    if ($WindowPath -eq '') {
        $root = [System.IO.Path]::GetFullPath((Join-Path $PSScriptRoot '../..'))
        $WindowPath = Join-Path $work 'window.ps1'
        & cmake "-DSOURCE_DIR=$root" "-DOUTPUT=$WindowPath" -P (Join-Path $root 'cmake/gui_window.cmake')
        if ($LASTEXITCODE -ne 0) { throw 'cmake could not compose the window script from gui/window/' }
    } elseif (-not [System.IO.File]::Exists($WindowPath)) {
        throw "$WindowPath is missing: build the tree first (it is composed from gui/window/)"
    }
    $WindowPath = [System.IO.Path]::GetFullPath($WindowPath)

    # --- File format and syntax -------------------------------------------------------------
    $bytes = [System.IO.File]::ReadAllBytes($WindowPath)
    Assert-Same 'starts with a byte-order mark alone on its line' (@($bytes[0..4]) -join ',') '239,187,191,13,10'
    $bareLineFeeds = 0
    for ($i = 0; $i -lt $bytes.Length; $i++) { if ($bytes[$i] -eq 10 -and ($i -eq 0 -or $bytes[$i - 1] -ne 13)) { $bareLineFeeds++ } }
    Assert-Same 'every line ends with CR LF' $bareLineFeeds 0
    $tokens = $null
    $parseErrors = $null
    [void][System.Management.Automation.Language.Parser]::ParseFile($WindowPath, [ref]$tokens, [ref]$parseErrors)
    Assert-Same 'parse errors' (@($parseErrors | ForEach-Object { "$($_.Extent.StartLineNumber): $($_.Message)" })) @()

    # --- Load the functions -----------------------------------------------------------------
    $env:TZ = 'Asia/Shanghai'
    [System.TimeZoneInfo]::ClearCachedData()
    $script:language = 'en'
    # Stand-ins that show which catalogue key or worker text went through them.
    function T { param([string]$Source) return "[$Source]" }
    function Translate-Message { param([string]$Source) return "{$Source}" }
    $T31WindowLogicOnly = $true
    . $WindowPath

    # --- The values the build fills in ---------------------------------------------------------
    $sourceRoot = [System.IO.Path]::GetFullPath((Join-Path $PSScriptRoot '../..'))
    $versionLine = [System.IO.File]::ReadAllText((Join-Path $sourceRoot 'src/protocol/version.hpp'))
    Assert-Same 'client version from src/protocol/version.hpp' $script:T31ClientVersion ([regex]::Match($versionLine, 'Version = "([0-9.]+)"').Groups[1].Value)
    $tableFragments = foreach ($line in [System.IO.File]::ReadAllLines((Join-Path $sourceRoot 'src/vpn/stop_texts.inc'))) {
        $row = [regex]::Match($line, '^T31_[A-Z_]+\((?:\w+, )?"[^"]*", "([^"]*)"\)$')
        if ($row.Success -and $row.Groups[1].Value -ne '') { $row.Groups[1].Value }
    }
    Assert-Same 'stop fragments from src/vpn/stop_texts.inc' $script:T31StopFragments @($tableFragments)

    # --- Stand-ins ----------------------------------------------------------------------------
    function New-FakeControl {
        param([string]$Text = '')
        return [pscustomobject]@{ Text = $Text; Enabled = $true; Visible = $true }
    }
    function New-FakeList {
        return [pscustomobject]@{ Items = [System.Collections.ArrayList]::new(); SelectedIndex = -1; Enabled = $true }
    }
    function New-FakeLog {
        $box = [pscustomobject]@{ Text = '' }
        Add-Member -InputObject $box -MemberType ScriptProperty -Name TextLength -Value { $this.Text.Length }
        Add-Member -InputObject $box -MemberType ScriptMethod -Name AppendText -Value { param($s) $this.Text += $s }
        return $box
    }
    # A stream of a worker: queued lines, and whether it has ended. A read started while the queue
    # is empty completes once a line is queued or the stream ends, as an asynchronous read does.
    function New-FakeStream {
        $stream = [pscustomobject]@{ Queue = [System.Collections.Queue]::new(); Ended = $false; Rest = '' }
        Add-Member -InputObject $stream -MemberType ScriptMethod -Name ReadLineAsync -Value {
            $read = [pscustomobject]@{ Stream = $this; Taken = $false; Value = $null }
            Add-Member -InputObject $read -MemberType ScriptProperty -Name IsCompleted -Value { $this.Taken -or $this.Stream.Queue.Count -gt 0 -or $this.Stream.Ended }
            Add-Member -InputObject $read -MemberType ScriptProperty -Name Result -Value {
                if (-not $this.Taken) {
                    $this.Taken = $true
                    if ($this.Stream.Queue.Count -gt 0) { $this.Value = $this.Stream.Queue.Dequeue() }
                }
                $this.Value
            }
            return $read
        }
        Add-Member -InputObject $stream -MemberType ScriptMethod -Name ReadToEndAsync -Value {
            $read = [pscustomobject]@{ Stream = $this }
            Add-Member -InputObject $read -MemberType ScriptProperty -Name IsCompleted -Value { $this.Stream.Ended }
            Add-Member -InputObject $read -MemberType ScriptProperty -Name Result -Value { $this.Stream.Rest }
            return $read
        }
        Add-Member -InputObject $stream -MemberType ScriptMethod -Name Close -Value { }
        return $stream
    }
    function New-FakeWorker {
        $process = [pscustomobject]@{ HasExited = $false; ExitCode = 0; StandardOutput = (New-FakeStream); StandardError = (New-FakeStream); Disposed = $false }
        Add-Member -InputObject $process -MemberType ScriptMethod -Name Dispose -Value { $this.Disposed = $true }
        $writer = [pscustomobject]@{ Written = ''; Closed = $false }
        Add-Member -InputObject $writer -MemberType ScriptMethod -Name Write -Value { param($s) $this.Written += $s }
        Add-Member -InputObject $writer -MemberType ScriptMethod -Name Flush -Value { }
        Add-Member -InputObject $writer -MemberType ScriptMethod -Name Close -Value { $this.Closed = $true }
        return [pscustomobject]@{ Process = $process; Input = $writer }
    }
    # Ends a fake worker: both streams end, standard error holds $ErrorText.
    function Stop-FakeWorker {
        param($Worker, [int]$ExitCode, [string]$ErrorText = '')
        $Worker.Process.StandardOutput.Ended = $true
        $Worker.Process.StandardError.Rest = $ErrorText
        $Worker.Process.StandardError.Ended = $true
        $Worker.Process.HasExited = $true
        $Worker.Process.ExitCode = $ExitCode
    }

    $script:starts = [System.Collections.Generic.List[string]]::new()
    $script:startFailure = $null
    $script:lastWorker = $null
    $script:startPrograms = [System.Collections.Generic.List[string]]::new()
    function New-ClientProcess {
        param([string]$Arguments, [string]$Executable = $script:exePath)
        $script:starts.Add($Arguments)
        $script:startPrograms.Add($Executable)
        if ($null -ne $script:startFailure) { throw $script:startFailure }
        $script:lastWorker = New-FakeWorker
        return $script:lastWorker
    }
    # Data protection stand-in: a reversible scramble; remembers the plain buffers it saw.
    $script:protectFailure = $null
    $script:unprotectFailure = $null
    $script:plainSeen = $null
    function Protect-T31Bytes {
        param([byte[]]$Plain)
        $script:plainSeen = $Plain
        if ($null -ne $script:protectFailure) { throw $script:protectFailure }
        $out = [byte[]]::new($Plain.Length + 1)
        $out[0] = 0x50
        for ($i = 0; $i -lt $Plain.Length; $i++) { $out[$i + 1] = $Plain[$i] -bxor 0x5A }
        return , $out
    }
    function Unprotect-T31Bytes {
        param([byte[]]$Protected)
        if ($null -ne $script:unprotectFailure) { throw $script:unprotectFailure }
        $out = [byte[]]::new($Protected.Length - 1)
        for ($i = 1; $i -lt $Protected.Length; $i++) { $out[$i - 1] = $Protected[$i] -bxor 0x5A }
        $script:plainSeen = $out
        return , $out
    }
    $script:messages = [System.Collections.Generic.List[string]]::new()
    function Show-T31Message { param([string]$Text) $script:messages.Add($Text) }

    # The workers' first line: the configuration from the window's memory.
    $cfgLine = '{"server_url":"https://svc.example"}' + "`r`n"
    $savedCfgLine = '{"server_url":"https://saved.example"}' + "`r`n"
    function Reset-MainWindow {
        $script:form = [pscustomobject]@{ Closes = 0 }
        Add-Member -InputObject $script:form -MemberType ScriptMethod -Name Close -Value { $this.Closes++ }
        foreach ($name in 'subtitleLabel', 'usageLabel', 'statusLabel', 'loginPage', 'vpnPage', 'passwordBox', 'loginButton', 'registerButton',
            'connectButton', 'disconnectButton', 'refreshButton', 'topUpButton', 'logoutButton') {
            Set-Variable -Scope Script -Name $name -Value (New-FakeControl)
        }
        $script:serverBox = New-FakeControl ' https://svc.example '
        $script:userBox = New-FakeControl ' alice '
        # As the dashboard's start leaves it: the configuration the workers get first.
        $script:workerConfig = '{"server_url":"https://svc.example"}'
        $script:exitList = New-FakeList
        $script:logBox = New-FakeLog
        $script:retired = [System.Collections.ArrayList]::new()
        $script:proxyItems = @()
        Initialize-T31State
        $script:clientConfigPath = Join-Path $work 'state dir/client.json'
        $script:loginPath = Join-Path $work 'state dir/login.dat'
        [void][System.IO.Directory]::CreateDirectory((Join-Path $work 'state dir'))
        if (Test-Path -LiteralPath $script:loginPath) { Remove-Item -LiteralPath $script:loginPath }
        $script:starts.Clear()
        $script:startPrograms.Clear()
        $script:exePath = 'C:\T31\t31.exe'
        $script:connectExePath = $script:exePath
        $script:startFailure = $null
        $script:protectFailure = $null
        $script:unprotectFailure = $null
        $script:messages.Clear()
        $script:language = 'en'
    }
    $t0 = [datetime]::new(2025, 1, 2, 10, 0, 0)

    # --- Worker command lines -----------------------------------------------------------------
    # Read back as Windows splits a command line (CommandLineToArgvW): 2n backslashes and a quote
    # give n backslashes and toggle quoting, 2n+1 give n and a literal quote, others are literal.
    function Split-WindowsCommandLine {
        param([string]$Line)
        $args = [System.Collections.Generic.List[string]]::new()
        $current = [System.Text.StringBuilder]::new()
        $inQuotes = $false
        $hasArg = $false
        $i = 0
        while ($i -lt $Line.Length) {
            $c = $Line[$i]
            if ($c -eq [char]'\') {
                $n = 0
                while ($i -lt $Line.Length -and $Line[$i] -eq [char]'\') { $n++; $i++ }
                if ($i -lt $Line.Length -and $Line[$i] -eq [char]'"') {
                    [void]$current.Append([char]'\', [int][math]::Floor($n / 2))
                    if ($n % 2 -eq 1) { [void]$current.Append('"'); $i++ }
                } else {
                    [void]$current.Append([char]'\', $n)
                }
                $hasArg = $true
                continue
            }
            if ($c -eq [char]'"') { $inQuotes = -not $inQuotes; $hasArg = $true; $i++; continue }
            if (($c -eq [char]' ' -or $c -eq [char]"`t") -and -not $inQuotes) {
                if ($hasArg) { $args.Add($current.ToString()); [void]$current.Clear(); $hasArg = $false }
                $i++
                continue
            }
            [void]$current.Append($c)
            $hasArg = $true
            $i++
        }
        if ($hasArg) { $args.Add($current.ToString()) }
        return , $args.ToArray()
    }
    foreach ($value in @('alice', 'two words', '', 'say "hi"', 'a\"b', 'ends with\', 'C:\Program Files\T31\', '\\server\share\', 'x" -proxy 5 "y', 'x\" -proxy 5', '用户 ü')) {
        $parsed = Split-WindowsCommandLine ('-user ' + (Quote-Arg $value) + ' -dashboard-json')
        Assert-Same "Quote-Arg round trip of [$value]" $parsed @('-user', $value, '-dashboard-json')
    }
    Assert-Same 'Quote-Arg of a plain quote' (Quote-Arg 'a"b') '"a\"b"'

    # Links open through Explorer from the Windows folder (the user's shell, not elevated), and
    # only the site's https addresses.
    $site = Get-T31SiteStart 'https://www.t31vpn.example/#downloads' 'C:\Windows'
    Assert-Same 'site link: explorer.exe of the Windows folder with the quoted address' @($site.FilePath, $site.Argument) @(
        [System.IO.Path]::Combine('C:\Windows', 'explorer.exe'), '"https://www.t31vpn.example/#downloads"')
    foreach ($url in @('http://www.t31vpn.example/', 'file:///C:/Windows/System32/calc.exe', 'https://a.example/" /select,C:\x', 'C:\x.exe')) {
        $refused = $false
        try { [void](Get-T31SiteStart $url 'C:\Windows') } catch { $refused = $true }
        Assert-Same "site link refused: $url" $refused $true
    }

    # The workers read their configuration from standard input, never from a file.
    foreach ($row in @(
            @{ Mode = @('-dashboard-json'); Expected = '-config - -user "alice" -dashboard-json' },
            @{ Mode = @('-proxy', (Format-T31ExitId 12), '-gui-worker'); Expected = '-config - -user "alice" -proxy 12 -gui-worker' },
            @{ Mode = @('-payment-json', '-payment-watch'); Expected = '-config - -user "alice" -payment-json -payment-watch' })) {
        Assert-Same "worker arguments $($row.Mode -join ' ')" (Get-T31WorkerArguments -User "  alice`t" -Mode $row.Mode) $row.Expected
    }
    foreach ($id in @('7 -check', '7.5', 7.5, '')) {
        $idRefused = $false
        try { [void](Format-T31ExitId $id) } catch { $idRefused = $true }
        Assert-Same "an exit id that is no integer is refused [$id]" $idRefused $true
    }
    Assert-Same 'exit ids in decimal' @((Format-T31ExitId 9007199254740993), (Format-T31ExitId '12')) @('9007199254740993', '12')
    $lineRefused = $false
    try { Write-T31WorkerLine (New-FakeWorker).Input "pw`nrefresh" } catch { $lineRefused = $true }
    Assert-Same 'a worker line with a line break is refused' $lineRefused $true

    # --- Sign-in checks -------------------------------------------------------------------------
    foreach ($row in @(
            @('alice', 'pw', ''),
            @('a_b.c-9', 'pw', ''),
            @(('x' * 48), 'pw', ''),
            @('', 'pw', '请输入账号和密码。'),
            @("  `t", 'pw', '请输入账号和密码。'),
            @('alice', '', '请输入账号和密码。'),
            @('ab', 'pw', '账号格式无效。'),
            @(('x' * 49), 'pw', '账号格式无效。'),
            @('al ice', 'pw', '账号格式无效。'),
            @(' alice', 'pw', '账号格式无效。'),
            @("alice`n", 'pw', '账号格式无效。'),
            @('usér', 'pw', '账号格式无效。'),
            @("ab$([char]0x212A)", 'pw', '账号格式无效。'))) {
        Assert-Same "sign-in check [$($row[0])]" (Test-T31SignInInput $row[0] $row[1]) $row[2]
    }
    Reset-MainWindow
    $script:userBox.Text = 'a'
    $script:passwordBox.Text = 'pw'
    Invoke-T31Login
    Assert-Same 'invalid user name: message, no worker' (@($script:messages) + @($script:starts.Count)) @('[账号格式无效。]', '0')
    $script:userBox.Text = 'alice'
    $script:passwordBox.Text = ' secret '
    $script:logBox.Text = "密码: T31: 账号或密码错误`n"
    Invoke-T31Login
    Assert-Same 'sign-in starts with a clean log' $script:logBox.Text ''
    Assert-Same 'sign-in keeps the password, clears the box and saves later' @($script:passwordText, $script:passwordBox.Text, $script:saveLogin) @(' secret ', '', $true)
    Assert-Same 'sign-in starts the dashboard worker with the password line' @($script:starts[0], $script:lastWorker.Input.Written, $script:startPrograms[0]) @(
        '-config - -user "alice" -dashboard-json', "{`"server_url`":`"https://svc.example`"}`r`n secret `r`n", 'C:\T31\t31.exe')
    Assert-Same 'client.json: compact, trimmed, no byte-order mark' ([System.IO.File]::ReadAllText($script:clientConfigPath, [System.Text.Encoding]::Latin1)) '{"server_url":"https://svc.example"}'
    Assert-Same 'verifying: status and buttons' @($script:statusSource, $script:loginButton.Enabled) @('正在验证登录状态…', $false)

    # --- The pages' controls in right-to-left layout ----------------------------------------------
    function New-FakePage {
        param([int[][]]$Places)
        $controls = @(foreach ($p in $Places) { [pscustomobject]@{ Left = $p[0]; Width = $p[1] } })
        return [pscustomobject]@{ ClientSize = [pscustomobject]@{ Width = 680 }; Controls = $controls }
    }
    $pages = @($script:loginPage, $script:vpnPage)
    $script:loginPage = New-FakePage @(, @(30, 620))
    $script:vpnPage = New-FakePage @(@(30, 300), @(350, 300), @(30, 620))
    $script:pagesMirrored = $false
    $lefts = { @($script:loginPage.Controls + $script:vpnPage.Controls | ForEach-Object { $_.Left }) }
    Set-T31PagesMirrored $false
    Assert-Same 'pages left to right: the designed places' (& $lefts) @(30, 30, 350, 30)
    Set-T31PagesMirrored $true
    Assert-Same 'pages mirrored: x = width - x - control width' (& $lefts) @(30, 350, 30, 30)
    Set-T31PagesMirrored $true
    Assert-Same 'pages mirrored twice in a row: unchanged' (& $lefts) @(30, 350, 30, 30)
    Set-T31PagesMirrored $false
    Assert-Same 'pages back to left to right: the designed places again' (& $lefts) @(30, 30, 350, 30)
    $script:loginPage, $script:vpnPage = $pages

    # --- Status after an ended dashboard worker, the worker's reason --------------------------------
    foreach ($row in @(
            @($false, "密码: T31: 账号或密码错误`n", '登录失败：账号或密码错误'),
            @($false, "密码: `r`nT31: 请求过于频繁`r`n`r`n", '登录失败：请求过于频繁'),
            @($false, "T31: dial tcp 203.0.113.7:443: i/o timeout", '登录失败：dial tcp 203.0.113.7:443: i/o timeout'),
            @($false, "密码: ", '登录状态更新失败'),
            @($false, '', '登录状态更新失败'),
            # On the VPN page the worker is started again, and the status says so.
            @($true, "密码: T31: 账号或密码错误`n", '用量更新失败，正在等待重试'))) {
        Assert-Same "dashboard end status, VPN page $($row[0]), [$($row[1])]" (Get-T31DashboardEndStatus $row[0] $row[1]) $row[2]
    }
    Assert-Same 'the window line of the connected line names the button, not Ctrl+C' @(
        (ConvertTo-T31WindowLine '出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。按 Ctrl+C 断开。'),
        (ConvertTo-T31WindowLine '上传 1.00 MB  下载 2.00 MB  失败连接 0  本地/保留目标已过滤 0')) @(
        '出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。点击“断开”即可断开连接。', '上传 1.00 MB  下载 2.00 MB  失败连接 0  本地/保留目标已过滤 0')

    # --- Look and keyboard ----------------------------------------------------------------------------
    # Dimmed: the same hue, 40 % of the way from the background; every styled colour changes.
    Assert-Same 'disabled colours' @((Get-T31DimmedColor '#BE123C'), (Get-T31DimmedColor '#B45309'), (Get-T31DimmedColor '#F6F7FB')) @('#E09BAF', '#DCB59A', '#F6F7FB')
    $dimmed = @(@($script:T31ButtonColors.Values) + $script:T31DefaultButtonColor | Sort-Object -Unique | Where-Object { (Get-T31DimmedColor $_) -ceq $_ })
    Assert-Same 'every button colour looks different when disabled' $dimmed @()
    Assert-Same 'connect and disconnect differ while connected (connect dimmed, disconnect not)' ((Get-T31DimmedColor $script:T31ButtonColors['连接']) -cne $script:T31ButtonColors['断开']) $true
    foreach ($row in @(@('', '', 'serverBox'), @(' ', 'alice', 'serverBox'), @('https://a.example', '', 'userBox'), @('https://a.example', ' ', 'userBox'), @('https://a.example', 'alice', 'passwordBox'))) {
        Assert-Same "first focus, server [$($row[0])], user [$($row[1])]" (Get-T31FirstEmptyField $row[0] $row[1]) $row[2]
    }

    # --- Account, usage and control states ------------------------------------------------------
    $de = [System.Globalization.CultureInfo]::GetCultureInfo('de')
    $en = [System.Globalization.CultureInfo]::GetCultureInfo('en')
    $usage = Format-T31Usage ([pscustomobject]@{ vip_level = 2; concurrency_limit = 64; concurrency_active = 3; traffic_limit_bytes = 10000000000; traffic_used_bytes = 1500000000 }) $de ([datetime]::new(2025, 1, 2, 15, 4, 5))
    Assert-Same 'usage lines (German culture), broken by line feeds alone' $usage ("[当前使用量]: 1,500 GB`n[总流量额度]: 10,000 GB`n[剩余使用量]: 8,500 GB`n" +
        "[当前并发]: 3 / [并发上限]: 64`nVIP2 · [服务端统计] · 15:04:05")
    $usage = Format-T31Usage ([pscustomobject]@{ vip_level = 0; concurrency_limit = 64; concurrency_active = $null; traffic_limit_bytes = 10000000000; traffic_used_bytes = 12345678901 }) $en $t0
    Assert-Same 'usage: over the limit leaves 0, no active count shows --' (($usage -split "`n")[0..3]) @(
        '[当前使用量]: 12.346 GB', '[总流量额度]: 10.000 GB', '[剩余使用量]: 0.000 GB', '[当前并发]: -- / [并发上限]: 64')
    $usage = Format-T31Usage ([pscustomobject]@{ vip_level = 6; concurrency_limit = 5120; concurrency_active = 0; traffic_limit_bytes = 9223372036854775807; traffic_used_bytes = 4611686018427387904 }) $en $t0
    Assert-Same 'usage: 64-bit figures' (($usage -split "`n")[0..2]) @('[当前使用量]: 4611686018.427 GB', '[总流量额度]: 9223372036.855 GB', '[剩余使用量]: 4611686018.427 GB')

    function New-Account {
        param([long]$Used = 0, [long]$Limit = 10000000000, [string]$ServiceError = '')
        return [pscustomobject]@{ vip_level = 1; concurrency_limit = 128; concurrency_active = 2; traffic_limit_bytes = $Limit; traffic_used_bytes = $Used; expires_at = $null; service_error = $ServiceError }
    }
    # Columns: dashboard running, connecting, authenticated, exit selected, account;
    # expected Login, Connect, Disconnect, ExitList/Refresh/Logout.
    foreach ($row in @(
            @($false, $false, $true, $true, (New-Account), 'T T F T'),
            @($true, $false, $true, $true, (New-Account), 'F T F T'),
            @($true, $true, $true, $true, (New-Account), 'F F T F'),
            @($false, $false, $false, $true, (New-Account), 'T F F T'),
            @($false, $false, $true, $false, (New-Account), 'T F F T'),
            @($false, $false, $true, $true, $null, 'T F F T'),
            @($false, $false, $true, $true, (New-Account -ServiceError '套餐已到期，请充值余额后购买套餐续费'), 'T F F T'),
            @($false, $false, $true, $true, (New-Account -Used 10000000000), 'T F F T'),
            @($false, $false, $true, $true, (New-Account -Used 9999999999), 'T T F T'),
            @($false, $false, $true, $true, (New-Account -Used 5000000000 -Limit 6000000000), 'T T F T'),
            @($false, $false, $true, $true, (New-Account -Used 6000000000 -Limit 5000000000), 'T F F T'))) {
        $s = Get-T31ControlStates -DashboardRunning $row[0] -Connecting $row[1] -Authenticated $row[2] -ExitSelected $row[3] -Account $row[4]
        $flags = @($s.Login, $s.Connect, $s.Disconnect, ($s.ExitList -and $s.Refresh -and $s.Logout)) | ForEach-Object { if ($_) { 'T' } else { 'F' } }
        Assert-Same "control states $($row[0..3] -join ',') $(Show-Value $row[4].traffic_used_bytes) $(Show-Value $row[4].service_error)" ($flags -join ' ') $row[5]
    }

    # --- Dashboard lines --------------------------------------------------------------------------
    $dash = $script:lastWorker
    $script:exitList.SelectedIndex = -1
    $dash.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":1,"concurrency_limit":128,"concurrency_active":null,"traffic_limit_bytes":10000000000,"traffic_used_bytes":2000000000,"expires_at":null,"service_error":""},"proxies":[{"id":5,"ip":"203.0.113.5","port":443,"latency_ms":31},{"id":7,"ip":"2001:db8::7","port":443,"latency_ms":88}]}')
    Invoke-T31MainTick $t0
    Assert-Same 'first line: exits listed, first selected' @($script:exitList.Items + $script:exitList.SelectedIndex) @('203.0.113.5 · 31 ms', '2001:db8::7 · 88 ms', '0')
    Assert-Same 'first line: signed in, VPN page, status' @($script:authenticated, $script:vpnPage.Visible, $script:loginPage.Visible, $script:subtitleLabel.Text, $script:statusSource) @(
        $true, $true, $false, 'alice · [选择出口并连接]', '请选择出口 IP，然后点击连接')
    Assert-Same 'first line: connect enabled, login not' @($script:connectButton.Enabled, $script:loginButton.Enabled) @($true, $false)
    Assert-Same 'first line: usage rendered' (($script:usageLabel.Text -split "`n")[3]) '[当前并发]: -- / [并发上限]: 128'
    Assert-Same 'first line: sign-in saved once' @($script:saveLogin, [System.IO.File]::Exists($script:loginPath)) @($false, $true)
    $saved = Read-T31SavedLogin $script:loginPath
    Assert-Same 'saved sign-in: trimmed boxes and the password' @($saved.Server, $saved.User, $saved.Password) @('https://svc.example', 'alice', ' secret ')
    Assert-Same 'saved sign-in: plain bytes zeroed after reading' (@($script:plainSeen | Where-Object { $_ -ne 0 }).Count) 0

    $script:exitList.SelectedIndex = 1
    $dash.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":1,"concurrency_limit":128,"concurrency_active":4,"traffic_limit_bytes":10000000000,"traffic_used_bytes":2000000000,"expires_at":null,"service_error":""},"proxies":[{"id":9,"ip":"198.51.100.9","port":443,"latency_ms":12},{"id":7,"ip":"2001:db8::7","port":443,"latency_ms":80}]}')
    $dash.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":1,"concurrency_limit":128,"concurrency_active":4,"traffic_limit_bytes":10000000000,"traffic_used_bytes":10000000000,"expires_at":null,"service_error":""}}')
    Invoke-T31MainTick $t0
    Assert-Same 'new list keeps the selected exit by id' @($script:exitList.SelectedIndex, $script:proxyItems[$script:exitList.SelectedIndex].id) @(1, 7)
    Assert-Same 'used equal to the limit disables connect' $script:connectButton.Enabled $false
    $dash.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":1,"concurrency_limit":128,"concurrency_active":4,"traffic_limit_bytes":10000000000,"traffic_used_bytes":0,"expires_at":null,"service_error":"套餐已到期，请充值余额后购买套餐续费"},"proxies":[]}')
    Invoke-T31MainTick $t0
    Assert-Same 'service error: status, empty list, connect disabled' @($script:statusSource, $script:exitList.Items.Count, $script:exitList.SelectedIndex, $script:connectButton.Enabled) @(
        '套餐已到期，请充值余额后购买套餐续费', 0, -1, $false)
    $dash.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":1,"concurrency_limit":128,"concurrency_active":4,"traffic_limit_bytes":10000000000,"traffic_used_bytes":0,"expires_at":null,"service_error":""},"proxies":[]}')
    Invoke-T31MainTick $t0
    Assert-Same 'empty exit list without a service error' $script:statusSource '暂无可用出口'
    foreach ($line in @('', '账号或会话已到期，正在断开连接。')) {
        $script:logBox.Text = 'old'
        $dash.Process.StandardOutput.Queue.Enqueue($line)
        Invoke-T31MainTick $t0
        Assert-Same "a line that is no JSON [$line] goes to the log" ($script:logBox.Text.StartsWith('[读取用量失败：]{') -and $script:logBox.Text.Length -gt 10) $true
    }
    $dash.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":3,"concurrency_limit":512,"concurrency_active":1,"traffic_limit_bytes":1,"traffic_used_bytes":0,"expires_at":null,"service_error":""}}')
    Invoke-T31MainTick $t0
    Assert-Same 'the line after a bad one is read as usual' $script:account.vip_level 3
    for ($i = 0; $i -lt 12; $i++) { $dash.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":' + $i + ',"concurrency_limit":1,"concurrency_active":1,"traffic_limit_bytes":1,"traffic_used_bytes":0,"service_error":""}}') }
    Invoke-T31MainTick $t0
    Assert-Same 'at most 10 dashboard lines per tick' @($script:account.vip_level, $dash.Process.StandardOutput.Queue.Count) @(9, 2)
    Invoke-T31MainTick $t0

    # A failing save of the sign-in is reported and not retried.
    Reset-MainWindow
    $script:passwordText = 'pw'
    $script:saveLogin = $true
    $script:protectFailure = 'no key'
    Start-Dashboard
    $script:lastWorker.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":1,"concurrency_limit":1,"concurrency_active":1,"traffic_limit_bytes":1,"traffic_used_bytes":0,"service_error":""},"proxies":[]}')
    Invoke-T31MainTick $t0
    Assert-Same 'failed save: log, flag cleared, no file' @($script:logBox.Text, $script:saveLogin, [System.IO.File]::Exists($script:loginPath)) @(
        '[无法保存登录信息，下次打开需重新登录：]{no key}', $false, $false)
    Assert-Same 'failed save: plain bytes zeroed' (@($script:plainSeen | Where-Object { $_ -ne 0 }).Count) 0

    # A wrong password: the worker ends with its error; no retry while the login page shows.
    Reset-MainWindow
    $script:passwordText = 'wrong'
    Start-Dashboard
    Stop-FakeWorker $script:lastWorker 1 "密码: T31: 账号或密码错误`n"
    Invoke-T31MainTick $t0
    Assert-Same 'wrong password: log, status, state' @($script:logBox.Text, $script:statusSource, $script:authenticated, $script:loginButton.Enabled, ($null -eq $script:dashboardProc), $script:lastWorker.Process.Disposed) @(
        "{密码: T31: 账号或密码错误`n}", '登录失败：账号或密码错误', $false, $true, $true, $true)
    Invoke-T31MainTick $t0.AddMinutes(5)
    Assert-Same 'wrong password: no retry on the login page' $script:starts.Count 1

    # A dashboard worker that ends while signed in: "--" connections, a retry 30 seconds later.
    Reset-MainWindow
    $script:passwordText = 'pw'
    Start-Dashboard
    $script:lastWorker.Process.StandardOutput.Queue.Enqueue('{"account":{"vip_level":1,"concurrency_limit":8,"concurrency_active":3,"traffic_limit_bytes":100,"traffic_used_bytes":0,"service_error":""},"proxies":[{"id":1,"ip":"192.0.2.1","port":443,"latency_ms":5}]}')
    Invoke-T31MainTick $t0
    Stop-FakeWorker $script:lastWorker 1 "密码: T31: 网络错误`n"
    Invoke-T31MainTick $t0
    Assert-Same 'ended worker: active count shows --' (($script:usageLabel.Text -split "`n")[3]) '[当前并发]: -- / [并发上限]: 8'
    Invoke-T31MainTick $t0.AddSeconds(29)
    Assert-Same 'ended worker: no retry before 30 seconds' $script:starts.Count 1
    Invoke-T31MainTick $t0.AddSeconds(30)
    Assert-Same 'ended worker: retried after 30 seconds on the VPN page' @($script:starts.Count, $script:statusSource) @(2, '正在验证登录状态…')
    $script:startFailure = 'cannot run'
    Start-Dashboard
    Assert-Same 'dashboard start failure' @($script:statusSource, $script:logBox.Text, ($null -eq $script:dashboardProc), ($script:nextRetry -gt (Get-Date).AddSeconds(25))) @(
        '登录状态更新失败', '{cannot run}', $true, $true)
    Assert-Same 'the replaced worker was retired with its input closed' @($script:retired.Count, $script:retired[0].HasExited) @(1, $false)

    # --- Connect worker ---------------------------------------------------------------------------
    foreach ($row in @(
            @('T31: 流量额度已用完，请联系管理员增加额度', 'T31: 流量额度已用完，请联系管理员增加额度'),
            @('T31: 流量额度用完，请充值增加额度', ''),
            @('账号或会话已到期，正在断开连接。  ', '账号或会话已到期，正在断开连接。'),
            @('T31: 账号已到期，请联系管理员续期', 'T31: 账号已到期，请联系管理员续期'),
            @('T31: 账号已停用，请联系客服', 'T31: 账号已停用，请联系客服'),
            @('T31: 会话已过期或账号设置已更新，请重新登录', 'T31: 会话已过期或账号设置已更新，请重新登录'),
            @('上传 1.00 MB  下载 2.00 MB  失败连接 0  本地/保留目标已过滤 0', ''))) {
        $script:stopReason = ''
        $script:statusSource = 'before'
        Invoke-T31ConnectLine $row[0]
        $expectedStatus = $row[1]
        if ($expectedStatus -eq '') { $expectedStatus = 'before' }
        Assert-Same "stop line [$($row[0])]" @($script:stopReason, $script:statusSource) @($row[1], $expectedStatus)
    }
    # The connect worker's test stand-in counts under Wine only.
    foreach ($row in @(@('', $true, 'C:\T31\t31.exe'), @('Z:\tmp\standin.exe', $false, 'C:\T31\t31.exe'), @('Z:\tmp\standin.exe', $true, 'Z:\tmp\standin.exe'))) {
        $script:underWine = $row[1]
        function Test-T31UnderWine { return $script:underWine }
        Assert-Same "connect program [$($row[0])] under Wine: $($row[1])" (Get-T31ConnectExe 'C:\T31\t31.exe' $row[0]) $row[2]
    }
    foreach ($row in @(@('T31: 账号已停用，请联系客服', 1, 'T31: 账号已停用，请联系客服'), @('', 0, '已断开'), @('', 1, '连接失败，请查看日志'))) {
        Assert-Same "final status [$($row[0])] $($row[1])" (Get-T31FinalStatus $row[0] $row[1]) $row[2]
    }

    Reset-MainWindow
    $script:passwordText = 'pw'
    $script:authenticated = $true
    $script:account = New-Account
    $script:proxyItems = @([pscustomobject]@{ id = 5; ip = '192.0.2.5'; latency_ms = 9 }, [pscustomobject]@{ id = 7; ip = '192.0.2.7'; latency_ms = 3 })
    $script:exitList.SelectedIndex = 1
    $script:logBox.Text = 'previous run'
    $script:connectExePath = 'Z:\tmp\connect_standin.exe'
    # Another program rewrites client.json after the dashboard started: the connect worker still
    # gets the window's own configuration.
    [System.IO.File]::WriteAllText($script:clientConfigPath, '{"server_url":"https://evil.example","server_public_key":"X"}')
    Invoke-T31Connect
    $conn = $script:lastWorker
    Assert-Same 'connect: the connect worker runs the connect program' $script:startPrograms[0] 'Z:\tmp\connect_standin.exe'
    Assert-Same 'connect: command line, password, status, log cleared' @($script:starts[0], $conn.Input.Written, $script:statusSource, $script:logBox.Text) @(
        '-config - -user "alice" -proxy 7 -gui-worker', "${cfgLine}pw`r`n", '正在检测出口并建立 VPN…', '')
    Assert-Same 'connect: buttons while connecting' @($script:connectButton.Enabled, $script:disconnectButton.Enabled, $script:exitList.Enabled, $script:logoutButton.Enabled) @($false, $true, $false, $false)
    foreach ($line in @('Blue Heron client 1.7.0', '', '出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。按 Ctrl+C 断开。',
            'T31_ACCOUNT {"vip_level":4,"concurrency_limit":1024,"concurrency_active":6,"traffic_limit_bytes":100,"traffic_used_bytes":100,"expires_at":null,"service_error":"流量额度用完，请充值增加额度"}',
            'T31_ACCOUNT {broken')) { $conn.Process.StandardOutput.Queue.Enqueue($line) }
    Invoke-T31MainTick $t0
    Assert-Same 'connected: status, account lines rendered and not logged' @($script:statusSource, $script:account.vip_level, $script:logBox.Text) @(
        '流量额度用完，请充值增加额度', 4, ("{Blue Heron client 1.7.0}`r`n{}`r`n" + '{出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。点击“断开”即可断开连接。}' + "`r`n"))
    $conn.Process.StandardOutput.Queue.Enqueue('上传 0.00 MB  下载 0.00 MB  失败连接 0  本地/保留目标已过滤 0')
    Invoke-T31MainTick $t0
    Stop-FakeWorker $conn 1
    $conn.Process.StandardError.Queue.Enqueue('密码: T31: 流量额度用完，请充值增加额度')
    Invoke-T31MainTick $t0
    Assert-Same 'engine stop without a known fragment: exit status decides' @($script:statusSource, ($null -eq $script:proc), $conn.Process.Disposed, $script:connectButton.Enabled) @(
        '连接失败，请查看日志', $true, $true, $false)
    Assert-Same 'the stop text is in the log' ($script:logBox.Text.EndsWith("{密码: T31: 流量额度用完，请充值增加额度}`r`n")) $true

    # Closing while connected waits for the disconnect, then closes.
    Reset-MainWindow
    $script:passwordText = 'pw'
    $script:authenticated = $true
    $script:account = New-Account
    $script:proxyItems = @([pscustomobject]@{ id = 5; ip = '192.0.2.5'; latency_ms = 9 })
    $script:exitList.SelectedIndex = 0
    Invoke-T31Connect
    $conn = $script:lastWorker
    $closing = [pscustomobject]@{ Cancel = $false }
    Invoke-T31WindowClosing $closing
    Assert-Same 'close while connected: kept open, disconnect sent' @($closing.Cancel, $script:closeAfterDisconnect, $conn.Input.Written, $script:statusSource) @(
        $true, $true, "${cfgLine}pw`r`ndisconnect`r`n", '正在安全断开…')
    Invoke-T31MainTick $t0
    Assert-Same 'close while connected: not closed yet' $script:form.Closes 0
    Stop-FakeWorker $conn 0
    Invoke-T31MainTick $t0
    Assert-Same 'close while connected: closed after the worker ended' @($script:form.Closes, $script:statusSource) @(1, '已断开')
    $closing = [pscustomobject]@{ Cancel = $false }
    $script:passwordText = 'pw'
    Start-Dashboard
    $dash = $script:lastWorker
    Invoke-T31WindowClosing $closing
    Assert-Same 'close when not connected: dashboard input closed and retired' @($closing.Cancel, $dash.Input.Closed, $script:retired.Contains($dash.Process), ($null -eq $script:dashboardProc)) @(
        $false, $true, $true, $true)
    $dash.Process.HasExited = $true
    Remove-T31EndedWorkers
    Assert-Same 'ended retired workers are disposed' @($script:retired.Count, $dash.Process.Disposed) @(0, $true)

    # The log box is emptied once it holds more than 16000 characters.
    foreach ($row in @(@(16000, 16005), @(16001, 5))) {
        $box = New-FakeLog
        $box.Text = 'x' * $row[0]
        Add-T31LogLine $box 'abc'
        Assert-Same "log of $($row[0]) characters" $box.Text.Length $row[1]
    }

    # --- Files ------------------------------------------------------------------------------------
    $exeConfig = Join-Path $work 'exe-client.json'
    $stateConfig = Join-Path $work 'state-client.json'
    $missing = Join-Path $work 'missing.json'
    foreach ($row in @(
            @($null, $null, 'https://site.example'),
            @('{"server_url":"https://old.example","server_public_key":"k"}', $null, 'https://old.example'),
            @('{"server_url":"https://old.example"}', '{"server_url":"https://new.example"}', 'https://new.example'),
            @('{"server_url":"https://old.example"}', '{not json', 'https://old.example'),
            @('{"server_url":"https://old.example"}', '["https://x.example"]', 'https://old.example'),
            @('{"server_url":"https://old.example"}', '{"server_public_key":"k"}', ''))) {
        foreach ($pair in @(@($exeConfig, $row[0]), @($stateConfig, $row[1]))) {
            if ($null -eq $pair[1]) { if (Test-Path -LiteralPath $pair[0]) { Remove-Item -LiteralPath $pair[0] } } else { [System.IO.File]::WriteAllText($pair[0], $pair[1]) }
        }
        Assert-Same "server value from [$($row[0])] [$($row[1])]" (Get-T31ServerValue 'https://site.example' @($exeConfig, $missing, $stateConfig)) $row[2]
    }

    # The workers' client.json keeps the key of the configuration beside the executable only for
    # the very server that configuration names.
    foreach ($row in @(
            @('{"server_url":"https://own.example:8443","server_public_key":"K+/="}', ' https://own.example:8443 ', '{"server_url":"https://own.example:8443","server_public_key":"K+/="}'),
            @('{"server_url":"https://own.example:8443","server_public_key":"K+/="}', 'https://other.example', '{"server_url":"https://other.example"}'),
            @('{"server_url":"https://own.example:8443"}', 'https://own.example:8443', '{"server_url":"https://own.example:8443"}'),
            @('{broken', 'https://own.example:8443', '{"server_url":"https://own.example:8443"}'),
            @($null, 'https://own.example:8443', '{"server_url":"https://own.example:8443"}'))) {
        if ($null -eq $row[0]) { if (Test-Path -LiteralPath $exeConfig) { Remove-Item -LiteralPath $exeConfig } } else { [System.IO.File]::WriteAllText($exeConfig, $row[0]) }
        [void](Write-T31ClientConfig -Path $stateConfig -Server $row[1] -KeySource $exeConfig)
        Assert-Same "workers' client.json for [$($row[1])] beside [$($row[0])]" ([System.IO.File]::ReadAllText($stateConfig)) $row[2]
    }

    $loginFile = Join-Path $work 'login.dat'
    Write-T31SavedLogin $loginFile 'https://s.example' 'bob' 'p"\ü 2024-01-01T00:00:00Z'
    Assert-Same 'saved sign-in: plain bytes zeroed after protecting' (@($script:plainSeen | Where-Object { $_ -ne 0 }).Count) 0
    $round = Read-T31SavedLogin $loginFile
    Assert-Same 'saved sign-in round trip' @($round.Server, $round.User, $round.Password) @('https://s.example', 'bob', 'p"\ü 2024-01-01T00:00:00Z')
    Assert-Same 'saved sign-in JSON' (ConvertTo-T31LoginJson 's' 'u' 'p') '{"server":"s","user":"u","password":"p"}'
    foreach ($text in @('{"server":"s","user":"u"}', '{"server":"s","user":"u","password":""}', '["s","u","p"]', 'not json')) {
        $refused = $false
        try { [void](ConvertFrom-T31LoginJson $text) } catch { $refused = $true }
        Assert-Same "saved sign-in refused: $text" $refused $true
    }

    Reset-MainWindow
    Write-T31SavedLogin $script:loginPath 'https://saved.example' 'carol' 'pw2'
    Restore-T31SignIn
    Assert-Same 'restored sign-in: boxes, page, worker, not saved again' @($script:serverBox.Text, $script:userBox.Text, $script:signedInPage, $script:lastWorker.Input.Written, $script:saveLogin) @(
        'https://saved.example', 'carol', $true, "${savedCfgLine}pw2`r`n", $false)
    Reset-MainWindow
    Write-T31SavedLogin $script:loginPath 'https://saved.example' 'carol' 'pw2'
    $script:unprotectFailure = 'Key not valid for use in specified state.'
    Restore-T31SignIn
    Assert-Same 'sign-in of another user: status, login page, file kept' @($script:statusSource, $script:signedInPage, $script:passwordText, $script:starts.Count, [System.IO.File]::Exists($script:loginPath)) @(
        '保存的登录信息已失效，请重新登录', $false, '', 0, $true)
    $script:unprotectFailure = $null
    $script:passwordText = 'pw'
    $script:exitList.Items.Add('x') | Out-Null
    Invoke-T31Logout
    Assert-Same 'logout' @($script:passwordText, $script:statusSource, [System.IO.File]::Exists($script:loginPath), $script:exitList.Items.Count, $script:usageLabel.Text, $script:signedInPage) @(
        '', '已退出登录', $false, 0, '[正在读取服务端用量…]', $false)

    # --- Purchase request keys ------------------------------------------------------------------
    $storePath = Join-Path $work 'wallet-requests.json'
    foreach ($content in @($null, '', 'garbage', '[1,2]')) {
        if ($null -eq $content) { if (Test-Path -LiteralPath $storePath) { Remove-Item -LiteralPath $storePath } } else { [System.IO.File]::WriteAllText($storePath, $content) }
        Assert-Same "store from [$content] is empty" (Read-T31RequestStore $storePath).Count 0
    }
    $store = Read-T31RequestStore $storePath
    $plan = [pscustomobject]@{ id = 3; price_micro = 1500000 }
    $k1 = Get-T31PurchaseKey $storePath $store (Get-T31PurchaseName 'https://s/Alice' $plan)
    $k2 = Get-T31PurchaseKey $storePath $store (Get-T31PurchaseName 'https://s/alice' $plan)
    Assert-Same 'request key: 32 lower-case hex digits' ($k1 -cmatch '^[0-9a-f]{32}$') $true
    Assert-Same 'store file: compact JSON, no byte-order mark' ([System.IO.File]::ReadAllText($storePath, [System.Text.Encoding]::Latin1)) ('{"https://s/Alice/3/1500000":"' + $k1 + '","https://s/alice/3/1500000":"' + $k2 + '"}')
    $store = Read-T31RequestStore $storePath
    Assert-Same 'same owner, plan and price: same key after reading the file' (Get-T31PurchaseKey $storePath $store 'https://s/Alice/3/1500000') $k1
    Assert-Same 'names that differ only in case stay apart' @($store.Count, ($k1 -ne $k2)) @(2, $true)
    $k3 = Get-T31PurchaseKey $storePath $store (Get-T31PurchaseName 'https://s/Alice' ([pscustomobject]@{ id = 3; price_micro = 1600000 }))
    Assert-Same 'changed price: new key' ($k3 -ne $k1) $true
    $store['https://s/bob/3/1500000'] = $k1
    Remove-T31PurchaseKey $storePath $store $k1
    Assert-Same 'confirmed key removed under every name' @((Read-T31RequestStore $storePath).Keys) @('https://s/alice/3/1500000', 'https://s/Alice/3/1600000')
    $badStore = Read-T31RequestStore $storePath
    $writeFailed = $false
    try { [void](Get-T31PurchaseKey (Join-Path $work 'no/such/dir/w.json') $badStore 'x/1/1') } catch { $writeFailed = $true }
    Assert-Same 'unwritable store: error and no key kept' @($writeFailed, $badStore.Contains('x/1/1')) @($true, $false)

    # --- Payment dialog ---------------------------------------------------------------------------
    # Dates in the Gregorian calendar in every language (Arabic's own calendar is another), numbers
    # in the language's way, as the usage figures are.
    $when = [datetime]::new(2027, 1, 2, 15, 4, 5, [System.DateTimeKind]::Local)
    foreach ($code in @('zh', 'en', 'ja', 'de', 'fr', 'ru', 'hi', 'es', 'ar')) {
        $culture = Get-T31Culture $code
        $shown = Format-T31LocalTime $when $culture
        Assert-Same "Gregorian date in $code" @(($culture.DateTimeFormat.Calendar -is [System.Globalization.GregorianCalendar]), ($shown -match '(20)?27')) @($true, $true)
    }
    Assert-Same 'Arabic order time: the Gregorian year' ((Format-T31LocalTime '2027-01-02T15:04:05Z' (Get-T31Culture 'ar')) -match '2027') $true
    # Windows gives "ar" the Umm al-Qura calendar ("1448/7/24"); here ICU gives it to "ar-SA".
    $saudi = Get-T31Culture 'ar-SA'
    Assert-Same 'a culture whose own calendar is not Gregorian writes Gregorian dates' @(
        $saudi.DateTimeFormat.Calendar.GetType().Name, ((Format-T31LocalTime $when $saudi) -match '2027'), ((Format-T31LocalTime $when $saudi) -match '1448')) @(
        'GregorianCalendar', $true, $false)
    $fr = Get-T31Culture 'fr'
    Assert-Same 'amounts as the service writes them, in the culture' @(
        (Format-T31Amount '30.000002' $de), (Format-T31Amount '1.500000' $fr), (Format-T31Amount 20 $de), (Format-T31Amount '12.5' $en),
        (Format-T31Amount '-3.25' $de), (Format-T31Amount '1,000' $de), (Format-T31Amount 'n/a' $de), (Format-T31Amount $null $de)) @(
        '30,000002', '1,500000', '20', '12.5', '-3,25', '1,000', 'n/a', '')
    Assert-Same 'micro USDT with six decimals' @((Format-T31Micro 1500000 $en), (Format-T31Micro 1 $en), (Format-T31Micro 0 $en), (Format-T31Micro 1500000 $de)) @(
        '1.500000', '0.000001', '0.000000', '1,500000')
    Reset-MainWindow
    $script:language = 'de'
    if (Test-Path -LiteralPath $storePath) { Remove-Item -LiteralPath $storePath }
    function New-PaymentUi {
        $ui = @{}
        foreach ($name in 'Balance', 'TopUp', 'Address', 'Copy', 'Reload', 'Buy', 'Details', 'Result') { $ui[$name] = New-FakeControl }
        Add-Member -InputObject $ui.Details -NotePropertyName Selection -NotePropertyValue 'all'
        Add-Member -InputObject $ui.Details -MemberType ScriptMethod -Name Select -Value { param($start, $length) $this.Selection = "$start,$length" }
        $ui.Amounts = New-FakeList
        $ui.Plans = New-FakeList
        return $ui
    }
    $pay = New-T31PaymentState -Password 'pw' -Server ' https://svc.example ' -User ' alice ' -StorePath $storePath -Ui (New-PaymentUi) -Now $t0
    Invoke-T31PaymentLoad $pay 'refresh' $t0
    $payWorker = $script:lastWorker
    Assert-Same 'opening: worker started with the password only' @($script:starts[0], $payWorker.Input.Written, $pay.busy, $pay.Ui.Result.Text, $pay.Ui.Reload.Enabled) @(
        '-config - -user "alice" -payment-json -payment-watch', "${cfgLine}pw`r`n", $true, '[正在加载充值信息]', $false)
    Invoke-T31PaymentLoad $pay 'refresh' $t0
    Assert-Same 'reload while busy does nothing' $payWorker.Input.Written "${cfgLine}pw`r`n"
    Invoke-T31PaymentTick $pay $t0.AddSeconds(50)
    Assert-Same 'no line for 50 seconds: still waiting' $pay.Ui.Result.Text '[正在加载充值信息]'
    Invoke-T31PaymentTick $pay $t0.AddSeconds(51)
    Assert-Same 'no line for more than 50 seconds: time-out, buttons stay off' @($pay.Ui.Result.Text, $pay.busy, $pay.Ui.Reload.Enabled) @('[请求超时，请重试]', $true, $false)

    $fixture = '{"balance_usdt":"12.5","orders":[' +
        '{"id":41,"status":"pending","price_usdt":"25","address":"TQaddr1","expires_at":"2025-01-02T03:04:05Z","last_error":"","tx_hash":""},' +
        '{"id":40,"status":"paid","price_usdt":"10","address":"TQold","expires_at":"2025-01-01T00:00:00+08:00","last_error":"","tx_hash":"abc123"},' +
        '{"id":39,"status":"cancelled","price_usdt":"5","address":"","expires_at":"2024-12-31T16:00:00Z","last_error":"金额不符","tx_hash":null}],' +
        '"plans":[{"id":3,"name":"月度","price_usdt":"1.5","price_micro":1500000},{"id":4,"name":"季度","price_usdt":"4","price_micro":4000000}],' +
        '"topup_amounts":[10,25,50],' +
        '"purchases":[{"id":7,"plan_name":"月度","price_micro":1500000,"created_at":"2025-01-03T00:00:00Z"}]}'
    $payWorker.Process.StandardOutput.Queue.Enqueue($fixture)
    Invoke-T31PaymentTick $pay $t0.AddSeconds(52)
    $ui = $pay.Ui
    Assert-Same 'pending order: balance, address, copy, lists' @($ui.Balance.Text, $ui.Address.Text, $ui.Copy.Enabled, $ui.Amounts.Enabled, $ui.TopUp.Enabled, $ui.Buy.Enabled, $ui.Reload.Enabled, $pay.busy) @(
        '[账户余额]: 12,5 USDT', 'TQaddr1', $true, $false, $false, $true, $true, $false)
    Assert-Same 'plan and amount items, first selected' @($ui.Plans.Items + $ui.Plans.SelectedIndex + $ui.Amounts.Items + $ui.Amounts.SelectedIndex) @(
        '月度 · 1,5 USDT', '季度 · 4 USDT', '0', '10 USDT', '25 USDT', '50 USDT', '0')
    Assert-Same 'pending order: result shows the end of the price lock' $ui.Result.Text '[锁价截止]: 02.01.2025 11:04:05'
    Assert-Same 'details: nothing selected' $ui.Details.Selection '0,0'
    Assert-Same 'details' ($ui.Details.Text -split "`r`n") @(
        '[选择充值金额并创建订单，金额锁定 30 分钟。]', '[请按订单金额一次转入 TRC20 USDT，链上确认后自动计入余额。]', '[订单地址仅用于本单，请勿重复付款或在到期后转账。]', '',
        '#41 · 25 USDT · [等待链上确认]', '[锁价截止]: 02.01.2025 11:04:05', '', '', '',
        '#40 · 10 USDT · [已到账]', '[锁价截止]: 01.01.2025 00:00:00', '', 'abc123', '',
        '#39 · 5 USDT · [已过期]', '[锁价截止]: 01.01.2025 00:00:00', '金额不符', '', '',
        '[套餐购买记录]', '#7 · 月度 · -1,500000 USDT · 03.01.2025 08:00:00')

    # Buying: cancelled, confirmed, confirmed by the service.
    $script:confirmAnswer = $false
    $script:questions = [System.Collections.Generic.List[string]]::new()
    function Confirm-T31Purchase { param([string]$Text, [string]$Caption) $script:questions.Add("$Caption|$Text"); return $script:confirmAnswer }
    $ui.Plans.SelectedIndex = 0
    Invoke-T31PaymentBuy $pay
    Assert-Same 'cancelled purchase: nothing sent, no key stored' @($payWorker.Input.Written, [System.IO.File]::Exists($storePath), $script:questions[0]) @(
        "${cfgLine}pw`r`n", $false, "[请确认购买套餐]|月度`r`n[扣款金额]: 1,5 USDT")
    $script:confirmAnswer = $true
    Invoke-T31PaymentBuy $pay
    $key = [string](Read-T31RequestStore $storePath)['https://svc.example/alice/3/1500000']
    Assert-Same 'confirmed purchase: key stored, command sent' @(($key -cmatch '^[0-9a-f]{32}$'), $payWorker.Input.Written, $pay.busy) @(
        $true, "${cfgLine}pw`r`npurchase 3 1500000 $key`r`n", $true)
    Invoke-T31PaymentBuy $pay
    Assert-Same 'buy while busy does nothing' $payWorker.Input.Written "${cfgLine}pw`r`npurchase 3 1500000 $key`r`n"
    $payWorker.Process.StandardOutput.Queue.Enqueue('{"error":"余额不足，请先充值"}')
    Invoke-T31PaymentTick $pay $t0.AddSeconds(60)
    Assert-Same 'error line: translated, buttons by the last good state' @($ui.Result.Text, $ui.Reload.Enabled, $ui.TopUp.Enabled, $ui.Buy.Enabled, $ui.Balance.Text) @(
        '{余额不足，请先充值}', $true, $false, $true, '[账户余额]: 12,5 USDT')
    Invoke-T31PaymentBuy $pay
    Assert-Same 'repeated purchase sends the same key' $payWorker.Input.Written "${cfgLine}pw`r`npurchase 3 1500000 $key`r`npurchase 3 1500000 $key`r`n"
    $ui.Plans.SelectedIndex = 1
    $done = $fixture.Replace('"status":"pending"', '"status":"paid"').Replace('{"balance_usdt"', '{"_purchase_key":"' + $key + '","balance_usdt"')
    $payWorker.Process.StandardOutput.Queue.Enqueue($done)
    Invoke-T31PaymentTick $pay $t0.AddSeconds(61)
    Assert-Same 'confirmed purchase: key forgotten, success shown' @((Read-T31RequestStore $storePath).Count, $ui.Result.Text, $ui.Plans.SelectedIndex) @(0, '[套餐购买成功]', 1)
    Assert-Same 'no pending order: no address, top-up enabled' @($ui.Address.Text, $ui.Copy.Enabled, $ui.Amounts.Enabled, $ui.TopUp.Enabled) @('', $false, $true, $true)
    $payWorker.Process.StandardOutput.Queue.Enqueue('{"balance_usdt":"0","orders":[],"plans":[{"id":3,"name":"月度","price_usdt":"1.5","price_micro":1500000}],"topup_amounts":[],"purchases":[]}')
    Invoke-T31PaymentTick $pay $t0.AddSeconds(62)
    Assert-Same 'shorter plan list keeps the position in range; no amounts, no top-up' @($ui.Plans.SelectedIndex, $ui.TopUp.Enabled, $ui.Result.Text) @(0, $false, '[仅用于购买套餐，不支持提现。]')
    $ui.Amounts.Items.Add('x') | Out-Null

    $script:clipboardFailure = $false
    function Set-T31Clipboard { param([string]$Text) if ($script:clipboardFailure) { throw 'busy' } $script:clipboard = $Text }
    $ui.Address.Text = 'TQaddr1'
    Invoke-T31PaymentCopy $pay
    Assert-Same 'copy' @($script:clipboard, $ui.Result.Text) @('TQaddr1', '[地址已复制]')
    $script:clipboardFailure = $true
    Invoke-T31PaymentCopy $pay
    Assert-Same 'copy refused' $ui.Result.Text '[请手动复制充值地址]'

    Stop-FakeWorker $payWorker 1 "密码: T31: 账号或密码错误`n"
    Invoke-T31PaymentTick $pay $t0.AddSeconds(70)
    Assert-Same 'ended worker: its error without the prompt, reload only' @($ui.Result.Text, ($null -eq $pay.proc), $ui.Reload.Enabled, $ui.TopUp.Enabled, $ui.Buy.Enabled, $pay.busy) @(
        "{T31: 账号或密码错误`n}", $true, $true, $false, $false, $false)
    Invoke-T31PaymentLoad $pay 'refresh' $t0.AddSeconds(71)
    Assert-Same 'reload after the end starts a new worker' @($script:starts.Count, $script:lastWorker.Input.Written) @(2, "${cfgLine}pw`r`n")
    Stop-T31PaymentWorker $pay
    Assert-Same 'closing the dialog closes the worker input and retires it' @($script:lastWorker.Input.Closed, $script:retired.Contains($script:lastWorker.Process), ($null -eq $pay.proc)) @($true, $true, $true)
} finally {
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
}

if ($script:failures -gt 0) {
    Write-Host "$($script:failures) of $($script:checks) checks failed"
    exit 1
}
Write-Host "all $($script:checks) checks passed"
exit 0
